// Arbitrary request lines into the runner's control socket handling: the
// line is parsed and dispatched exactly as the socket does it, against a
// runner that loaded the real doortavo.so and drives two doors on a
// scripted line whose far side is the simulated controller. Whatever the
// line: no crash, one reply object with a boolean "ok", an "error" text when
// it is false, and nothing on the line unless an ioctl request was accepted
// by its device (result not -1), a door opening was asked for, or a card
// sync was started (whose requests go out after its answer, so the next
// line waits until it has ended).
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz/start_directory.h"
#include "runner/config.h"
#include "runner/control_server.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "sim/controller_sim.h"
#include "tests/support/fake_duplex_line.h"

namespace {

// Two controllers on one bus, answered by two simulators.
class SimulatedBus {
 public:
  SimulatedBus() : door5_(5), door6_(6) {}

  std::shared_ptr<DuplexLine> Open() {
    auto line = std::make_shared<FakeDuplexLine>("fuzz-bus");
    line->SetResponder([this](FakeDuplexLine& l, const std::vector<unsigned char>& bytes, EnumParity) {
      if (IsRequestFrame(bytes)) ++request_frames_;
      std::lock_guard<std::mutex> lock(mutex_);
      for (ControllerSim* sim : {&door5_, &door6_}) {
        const std::vector<unsigned char> reply = sim->OnBytes(bytes);
        if (!reply.empty()) l.QueueChunk(reply);
      }
    });
    line->Open();
    line_ = line;
    return line;
  }

  // Command frames that only a control request sends. The port thread's own
  // rounds (polls; no readout or clock setting happens in the first hour)
  // may run beside a request, so counting every write would blame the
  // request for a round's bytes.
  long request_frames() const { return request_frames_; }
  // The transcript would grow for the whole run.
  void Forget() { line_->ClearTranscript(); }

 private:
  std::mutex mutex_;
  ControllerSim door5_;
  ControllerSim door6_;
  static bool IsRequestFrame(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x09 && (bytes[1] == 0xB1 || bytes[1] == 0xA8 || bytes[1] == 0xA9);
  }

  std::atomic<long> request_frames_{0};
  std::shared_ptr<FakeDuplexLine> line_;
};

struct Site {
  Site() {
    std::string pattern = (std::filesystem::temp_directory_path() / "doortavo-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    qelhost::SetLogSink([](const std::string&) {});
    const std::string text = R"({"data_dir": ")" + dir + R"(", "plugins": [")" DOORTAVO_SO R"("],
      "poll_interval_ms": 3600000, "reply_timeout_ms": 1,
      "ports": [{"device": "fuzz-bus", "devices": [
        {"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}},
        {"type": "doortavo", "data_id": 18, "settings": {"appSetting": {"doorId": 6, "diId": 2}}}]}],
        "digital_inputs": {"0": 0, "1": 0}})";
    runner = std::make_unique<qelhost::Runner>(qelhost::ParseConfig(text, "fuzz.json"));
    runner->SetLineOpener([this](const std::string&, int) { return bus.Open(); });
    {
      StartDirectory back;  // the runner works in its data_dir; libFuzzer does not
      runner->Start();
    }
    // The port thread's first cycle polls each door, with a chance to run
    // requests before each round and after the last; once three requests
    // have run, the cycle is over and the next is an hour away, so from here
    // on only requests put bytes on the line.
    Json::Value sync(Json::objectValue);
    sync["cmd"] = "ioctl";
    sync["data_id"] = 17;
    sync["code"] = 322;
    for (int i = 0; i < 3; ++i) runner->AnswerControlRequest(sync);
  }
  ~Site() {
    runner.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  SimulatedBus bus;
  std::unique_ptr<qelhost::Runner> runner;
};

Site& TheSite() {
  static Site site;
  return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Site& site = TheSite();
  // The socket splits its input at newlines and hands on one line at a time.
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));

  const long before = site.bus.request_frames();
  const Json::Value reply = qelhost::AnswerLine(
      [&site](const Json::Value& request, const qelhost::ControlPeer& peer) {
        return site.runner->AnswerControlRequest(request, peer);
      },
      line, qelhost::ControlPeer::Self());
  const long sent = site.bus.request_frames() - before;
  site.bus.Forget();

  if (!reply.isObject() || !reply["ok"].isBool()) std::abort();
  if (!reply["ok"].asBool()) {
    if (!reply["error"].isString()) std::abort();
    if (sent != 0) std::abort();
    return 0;
  }
  if (reply.isMember("total")) {
    // A card sync: its requests run on the port's background lane after
    // the answer; none may be blamed on the next line.
    Json::Value progress(Json::objectValue);
    progress["cmd"] = "cards.progress";
    for (int i = 0; i < 10000 && site.runner->AnswerControlRequest(progress)["running"].asBool(); ++i) {
      ::usleep(1000);
    }
    site.bus.Forget();
    return 0;
  }
  const bool ioctl = reply.isMember("result");
  if (!ioctl && !reply.isMember("outcome") && sent != 0) std::abort();
  if (ioctl) {
    if (!reply["sent"].isBool() || reply["sent"].asBool() != (sent != 0)) std::abort();
    if (reply["result"].asInt() == -1 && sent != 0) std::abort();
  }
  return 0;
}
