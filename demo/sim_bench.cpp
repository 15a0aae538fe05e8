/*
 * Sets up one work folder in which a simulated controller and a runner meet, and talks to both
 * through their control sockets. All paths derive from dir_, so the link given to the simulator
 * and the port named in the configuration agree. WriteConfig has to come before a runner starts,
 * be it a child from StartRunner or one in the caller's process. When a user is set, HandOver runs
 * just before each child starts, because a child that has dropped root could no longer change the
 * owners itself.
 */
#include "demo/sim_bench.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "door/door_constants.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "runner/event_db.h"

namespace qelhost {
namespace {

constexpr int kSimStartMs = 10000;
constexpr int kSimAnswerMs = 5000;
constexpr int kSimQuitMs = 5000;
constexpr int kRunnerStartMs = 10000;
constexpr int kReplyTimeoutMs = 500;
constexpr int kOfflinePollIntervalS = 1;

}  // namespace

SimBench::SimBench(std::string dir, std::optional<ProcessUser> user) : dir_(std::move(dir)), user_(std::move(user)) {}

// Does not follow links: lstat and lchown act on the link itself, and symlink_status keeps a path
// that is a link to a folder from being walked.
void SimBench::HandOver(const std::string& path) const {
  if (!user_) return;
  auto give = [&](const std::filesystem::path& p) {
    struct stat st;
    // What someone else owns was given away on purpose; leave it so.
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return;
    // A path a test made read-only keeps its owner with its mode.
    if (::lchown(p.c_str(), user_->uid, user_->gid) != 0 && errno != EROFS) {
      throw std::runtime_error("cannot give " + p.string() + " to " + user_->name + ": " + std::strerror(errno));
    }
  };
  give(path);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  // With ec, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) give(entry.path());
}

std::string SimBench::StartSimulator(const std::string& program, bool verbose, const std::vector<std::string>& extra) {
  if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("no simulator at " + program);
  std::vector<std::string> argv = {program, "--address", std::to_string(kBenchDoorAddress)};
  argv.insert(argv.end(), {"--link", link(), "--control", sim_socket(), "--clock", kBenchSimClockStart});
  if (verbose) argv.push_back("--verbose");
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Its pty belongs to whoever opens the master: the runner's user.
  HandOver(dir_);
  sim_ = std::make_unique<Subprocess>(argv, sim_log(), user_);
  std::string line;
  // The first output line is the sign that the simulator serves. On a timeout sim_ stays set, so
  // StopSimulator or the destructor still ends the child.
  if (!sim_->ReadLine(line, kSimStartMs)) throw std::runtime_error("the simulator did not start; see " + sim_log());
  return line;
}

void SimBench::StopSimulator() {
  // Makes a second call, or one after a failed start, harmless.
  if (!sim_) return;
  try {
    Sim("quit");
  } catch (const std::exception&) {
    sim_->Signal(SIGTERM);
  }
  int status = 0;
  sim_->Wait(kSimQuitMs, status);
  // Destroying the Subprocess sends SIGTERM and then SIGKILL to a child that outlasted the wait
  // above.
  sim_.reset();
}

void SimBench::WriteConfig(const std::string& plugin, int poll_interval_ms, int door_contact,
                           const std::string& capture) const {
  Json::Value config(Json::objectValue);
  config["data_dir"] = data_dir();
  config["plugins"].append(plugin);
  config["control_socket"] = runner_socket();
  config["poll_interval_ms"] = poll_interval_ms;
  config["reply_timeout_ms"] = kReplyTimeoutMs;
  // A loaded machine can make the simulator miss three replies in a row; the
  // door, offline then, is probed again within a second, not after the
  // default half minute every wait of the tests and the demo would outlast.
  config["offline_poll_interval_s"] = kOfflinePollIntervalS;
  Json::Value device(Json::objectValue);
  device["type"] = door_constants::kDeviceType;
  device["data_id"] = kBenchDataId;
  Json::Value& app = device["settings"][door_constants::kAppSetting];
  app[door_constants::kDoorId] = kBenchDoorAddress;
  app[door_constants::kDiId] = 1;
  Json::Value port(Json::objectValue);
  port["device"] = link();
  // append stores a copy, so the device must be complete by now, and likewise the port before it
  // goes into config.
  port["devices"].append(device);
  if (!capture.empty()) port["capture"] = capture;
  config["ports"].append(port);
  config["digital_inputs"]["0"] = door_contact;
  std::ofstream out(config_file());
  out << CompactJson(config) << "\n";
  // A stream that could not be opened stays failed through the output above, so this one test
  // covers that case too.
  if (!out) throw std::runtime_error("cannot write " + config_file());
}

std::unique_ptr<Subprocess> SimBench::StartRunner(const std::string& qelhost,
                                                  const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {qelhost, "run", "--config", config_file()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Comes after WriteConfig in the order of calls, so a configuration file written by root is
  // handed over as well.
  HandOver(dir_);
  auto runner = std::make_unique<Subprocess>(argv, runner_log(), user_);
  // When this throws, the local runner is destroyed on the way out, which ends the child.
  if (!WaitForRunner(kRunnerStartMs)) {
    throw std::runtime_error("the runner did not answer on " + runner_socket() + "; see " + runner_log());
  }
  return runner;
}

// An exception, such as from a socket that does not answer yet, counts as not ready and the wait
// goes on. WaitFor looks at the clock between attempts, so a slow status request can make the call
// outlast timeout_ms.
bool SimBench::WaitForRunner(int timeout_ms) const {
  return WaitFor(
      [&] {
        try {
          return ControlStatus(runner_socket(), kSimAnswerMs)["ok"].asBool();
        } catch (const std::exception&) {
          return false;
        }
      },
      timeout_ms);
}

Json::Value SimBench::Sim(const std::string& line) const { return ControlJsonLine(sim_socket(), line, kSimAnswerMs); }

std::vector<StoredEvent> SimBench::Events() const { return ReadEvents(data_dir() + "/" + kEventDatabase); }

}  // namespace qelhost
