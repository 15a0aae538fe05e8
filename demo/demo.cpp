/*
 * Plays a scripted tour of one simulated door against a runner living in this process and turns
 * what was seen into an exit code. RunDemo prepares an empty work folder and hands it to Demo,
 * whose Run starts the simulator, then the runner, then the scenes in a fixed order, since later
 * scenes look for what earlier ones left in the controller and the event table. Scenes report
 * through Step and go on after a miss. An exception skips the remaining scenes, but Finish still
 * shuts both sides down and gives the verdict.
 */
#include "demo/demo.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/core.h>

#include "demo/sim_bench.h"
#include "device_types/door/event_table.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "runner/install_paths.h"
#include "runner/log.h"
#include "runner/runner.h"

namespace qelhost {
namespace {

namespace fs = std::filesystem;

class Demo {
 public:
  // dir_ copies the parameter before bench_ moves it away; members are initialised in declaration
  // order, so dir_ must stay declared ahead of bench_.
  Demo(std::string dir, std::string capture)
      : dir_(dir), capture_(std::move(capture)), bench_(std::move(dir)), start_(std::chrono::steady_clock::now()) {}

  int Run();

 private:
  void Say(const std::string& text) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fputs(fmt::format("[{:5.1f} s] {}\n", t, text).c_str(), stdout);
    // Flushed per line because stdout to a pipe or file is fully buffered, and a reader there
    // should see the story as it happens.
    std::fflush(stdout);
  }
  // A miss is recorded, not thrown, so the following scenes still run; Finish lists the names
  // whose flag is false.
  void Step(const std::string& name, bool seen, const std::string& text) {
    steps_.emplace_back(name, seen);
    Say((seen ? "" : "NOT SEEN: ") + text);
  }
  Json::Value Sim(const std::string& line) {
    Json::Value reply = bench_.Sim(line);
    // A reply without "ok" counts as refused, since a null JSON value reads as false. The
    // exception also leaves a WaitFor whose condition calls Sim, so a refusal ends the scenes at
    // once instead of being retried.
    if (!reply["ok"].asBool()) throw std::runtime_error("simulator: " + line + ": " + CompactJson(reply));
    return reply;
  }
  Json::Value Ioctl(int code, const std::string& input) {
    Json::Value reply = ControlIoctl(bench_.runner_socket(), kBenchDataId, code, input);
    if (!reply["ok"].asBool())
      throw std::runtime_error("runner: ioctl " + std::to_string(code) + ": " + reply["error"].asString());
    return reply;
  }
  void SetDi(int channel, int value) { ControlDi(bench_.runner_socket(), channel, value); }
  std::vector<StoredEvent> Rows() { return bench_.Events(); }
  // Searches the whole table, not just new rows. RunDemo insists on an empty folder, so a row from
  // an earlier run cannot satisfy the check.
  bool HasReason(const std::string& reason) {
    for (const StoredEvent& row : Rows()) {
      if (row.Reason == reason) return true;
    }
    return false;
  }
  static std::string Cards(const Json::Value& state) {
    std::string out;
    for (const Json::Value& card : state["cards"]) {
      out += fmt::format("{}{} (number {}, valid until {})", out.empty() ? "" : ", ", card["id"].asUInt(),
                         card["number"].asString(), card["end_date"].asString());
    }
    return out.empty() ? "(empty)" : out;
  }

  void StartSimulator(const std::string& exe_dir);
  void StartRunner(const std::string& exe_dir);
  void ShowClock();
  void ShowDoorContact();
  void ShowSwipes();
  void ShowRemoteOpening();
  void ShowCards();
  void ShowRows();
  int Finish();

  const std::string dir_;
  const std::string capture_;  // a pcap file, or empty
  SimBench bench_;
  const std::chrono::steady_clock::time_point start_;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<std::ofstream> runner_log_;
  std::vector<std::pair<std::string, bool>> steps_;
  bool finished_ = false;  // every step ran (each may still have failed)
};

void Demo::StartSimulator(const std::string& exe_dir) {
  Say("simulator started: " + bench_.StartSimulator(exe_dir + "/doortavo-sim", true));
}

void Demo::StartRunner(const std::string& exe_dir) {
  const std::string plugin = PluginPath("doortavo.so", exe_dir);
  // Polls every 250 ms and starts with digital input 0 at 0, so that ShowDoorContact's first SetDi
  // is a real change. The file must be written before LoadConfig reads it below.
  bench_.WriteConfig(plugin, 250, 0, capture_);
  runner_log_ = std::make_shared<std::ofstream>(bench_.runner_log());
  // The sink captures its own shared_ptr instead of this, so the stream stays open as long as a
  // copy of the lambda exists.
  std::shared_ptr<std::ofstream> log = runner_log_;
  SetLogSink([log](const std::string& text) { *log << text << std::endl; });
  runner_ = std::make_unique<Runner>(LoadConfig(bench_.config_file()));
  runner_->Start();
  Say("runner started with " + plugin + ": device " + std::to_string(kBenchDataId) + ", controller address " +
      std::to_string(kBenchDoorAddress) + " on " + bench_.link() + " (configuration " + bench_.config_file() + ")");
}

void Demo::ShowClock() {
  // The device sets the clock at its second poll reply without stored swipes.
  const bool set = WaitFor([&] { return Sim("state")["clock_set_count"].asInt() >= 1; }, 8000);
  Json::Value state = Sim("state");
  std::string stimer;
  // rfind at position 0 tests for the prefix. There is no break, so the last matching command wins
  // when the clock was set more than once.
  for (const Json::Value& r : state["received"]) {
    if (r.asString().rfind("STIMER", 0) == 0) stimer = r.asString();
  }
  Step("clock set", set && !stimer.empty(),
       fmt::format("clock set: the controller started at {} and received \"{}\"; its clock now reads {}",
                   kBenchSimClockStart, stimer, state["clock"].asString()));
}

void Demo::ShowDoorContact() {
  // The event is stored at the start of the round, the block published at
  // its end: wait for both.
  auto door_state = [&] { return runner_->Status().devices[0].block.fields["door_state"].asInt(); };
  SetDi(0, 1);
  bool opened = WaitFor([&] { return HasReason("开关门记录-开启") && door_state() == 1; }, 5000);
  // Fetched anew after the wait, so the text shows the state the door really reached, also when
  // the wait ran out.
  Json::Value status = runner_->Status().devices[0].block.fields;
  Step("door opened", opened,
       fmt::format("door contact opened (digital input 0 set to 1): event \"开关门记录-开启\" stored, door_state {}",
                   status["door_state"].asInt()));
  SetDi(0, 0);
  bool closed = WaitFor([&] { return HasReason("开关门记录-关闭") && door_state() == 0; }, 5000);
  status = runner_->Status().devices[0].block.fields;
  Step("door closed", closed,
       fmt::format("door contact closed (digital input 0 set to 0): event \"开关门记录-关闭\" stored, door_state {}",
                   status["door_state"].asInt()));
}

void Demo::ShowSwipes() {
  // Counted first so that the door contact's rows are not taken for swipes: with 2 rows before,
  // the wait needs 5 and the listing starts at index 2.
  const std::size_t before = Rows().size();
  const struct {
    const char* code;
    const char* card;
  } swipes[] = {{"0x00", "1234567"}, {"0x30", "7654321"}, {"0x40", "2345678"}};
  for (const auto& s : swipes) Sim(std::string("swipe ") + s.code + " " + s.card);
  Say("three swipes stored in the controller: cards 1234567 (normal), 7654321 (unregistered), 2345678 (expired)");
  // Both halves are needed: the rows show that the runner stored the swipes, the zero count that
  // the controller no longer holds them. The simulator is asked only once the rows are there.
  const bool read = WaitFor([&] { return Rows().size() >= before + 3 && Sim("state")["stored"].asUInt() == 0; }, 10000);
  std::vector<StoredEvent> rows = Rows();
  std::string got;
  for (std::size_t i = before; i < rows.size(); ++i) {
    got += fmt::format("\n           card {} -> \"{}\" (event type {})", rows[i].CardNo, rows[i].Reason,
                       rows[i].EventType);
  }
  Step("swipes read out", read && rows.size() >= before + 3,
       fmt::format("stored swipes read out: {} new row(s), the controller holds {} record(s) now{}",
                   rows.size() - before, Sim("state")["stored"].asUInt(), got));
}

void Demo::ShowRemoteOpening() {
  Json::Value reply = Ioctl(320, R"({"signal_id":"141600010010","SetValue":"1"})");
  // An exchange that ended with any other answer is still a miss; the reply text must match
  // exactly.
  const bool acked = reply["ended"].asBool() && reply["reply"].asString() == "26 26 26";
  Step("remote opening", acked,
       fmt::format("remote door opening (ioctl 320): result {}, out {}, the controller answered [{}]{}",
                   reply["result"].asInt(), reply["out"].asInt(), reply["reply"].asString(),
                   acked ? ": acknowledged" : ""));
}

void Demo::ShowCards() {
  Say("the controller's card list before: " + Cards(Sim("state")));
  Json::Value added = Ioctl(324, R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})");
  Json::Value state = Sim("state");
  bool has = false;
  // The proof is the simulator's own card list, so an ioctl that was answered without changing the
  // list does not pass.
  for (const Json::Value& card : state["cards"]) has = has || card["id"].asUInt() == 1234567;
  Step("card added", has && added["ended"].asBool(),
       fmt::format("card 1234567 added (ioctl 324, answer [{}]): the list now holds {}", added["reply"].asString(),
                   Cards(state)));
  Json::Value deleted = Ioctl(326, R"({"1234567":""})");
  state = Sim("state");
  // Still true from the adding step, so it has to be cleared before the list is searched again;
  // here the step passes when the id is gone.
  has = false;
  for (const Json::Value& card : state["cards"]) has = has || card["id"].asUInt() == 1234567;
  Step("card deleted", !has && deleted["ended"].asBool(),
       fmt::format("card 1234567 deleted (ioctl 326, answer [{}]): the list now holds {}", deleted["reply"].asString(),
                   Cards(state)));
}

void Demo::ShowRows() {
  // The controller stored the remote opening as a record of its own; the
  // next readout brings it in.
  const bool remote = WaitFor([&] { return HasReason("远程开门-门禁控制器事件"); }, 12000);
  Step("remote opening record", remote,
       "the controller's record of the remote opening read out: \"远程开门-门禁控制器事件\"");
  std::vector<StoredEvent> rows = Rows();
  std::string table = fmt::format("the event table {} ({} rows):", kEventTable, rows.size());
  table +=
      fmt::format("\n           {:<3} {:<20} Channel  Type  {:<9} {}", EventColumnName(kIdColumn),
                  EventColumnName(kEventTimeColumn), EventColumnName(kCardNoColumn), EventColumnName(kReasonColumn));
  for (const StoredEvent& r : rows) {
    // A missing event time prints as NULL and an empty card number as a dash, which keeps the
    // columns readable.
    table += fmt::format("\n           {:<3} {:<20} {:<8} {:<5} {:<9} {}", r.id, r.EventTime.value_or("NULL"),
                         r.ReaderChannel, r.EventType, r.CardNo.empty() ? "-" : r.CardNo, r.Reason);
  }
  Step("event rows", !rows.empty(), table);
}

int Demo::Finish() {
  // The runner goes before the simulator, so it is not left polling a line whose other end has
  // gone. It is null when starting failed early.
  if (runner_) runner_->Stop();
  runner_.reset();
  // Removed after the runner is destroyed, so that messages from its shutdown still reach
  // runner.log.
  SetLogSink(nullptr);
  bench_.StopSimulator();
  std::string missing;
  for (const auto& step : steps_) {
    if (!step.second) missing += (missing.empty() ? "" : ", ") + step.first;
  }
  Say("files kept in " + dir_ + " (runner.log, sim.log, var/QelDevice.db)");
  // No recorded miss is not enough: if StartRunner throws, steps_ is empty and so is missing, but
  // finished_ is false, and the demo fails with "the later steps" as the reason.
  if (missing.empty() && finished_) {
    Say("demo complete: every step was seen");
    return 0;
  }
  Say("demo FAILED; not seen: " + (missing.empty() ? std::string("the later steps") : missing));
  return 1;
}

int Demo::Run() {
  const std::string exe_dir = ExecutableDir();
  Say("qelhost demo in " + dir_);
  try {
    StartSimulator(exe_dir);
    StartRunner(exe_dir);
    ShowClock();
    ShowDoorContact();
    ShowSwipes();
    ShowRemoteOpening();
    ShowCards();
    ShowRows();
    // Reached when no scene threw; scenes that merely missed something do not prevent it.
    finished_ = true;
  } catch (const std::exception& e) {
    Say(std::string("demo stopped: ") + e.what());
  }
  return Finish();
}

}  // namespace

int RunDemo(const std::string& dir, const std::string& capture) {
  std::string work = dir;
  if (work.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/qelhost-demo-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("qelhost demo: mkdtemp");
      return 1;
    }
    work = pattern;
  } else {
    std::error_code ec;
    // An existing empty folder is accepted. Leftover files are refused with 2, apart from the 1 of
    // a failed demo, because old rows could pass for new events.
    if (fs::exists(work, ec) && !fs::is_empty(work, ec)) {
      std::fprintf(stderr, "qelhost demo: %s is not empty; give a new folder\n", work.c_str());
      return 2;
    }
    fs::create_directories(work, ec);
    // SimBench needs an absolute path, as it builds the sockets, the link and the data folder from
    // it.
    work = fs::absolute(work, ec).string();
  }
  std::error_code ec;
  // An empty capture is passed on as it is, which WriteConfig takes as no capture; a given path is
  // resolved against the current folder.
  return Demo(work, capture.empty() ? capture : fs::absolute(capture, ec).string()).Run();
}

}  // namespace qelhost
