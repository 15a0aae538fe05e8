#pragma once

// The end-to-end fixture: a fresh work folder, the simulator on a pty, the
// built runner driving the real doortavo.so against it, both as the
// unprivileged user ServiceTestUser chooses when the test runs as root.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "demo/sim_bench.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "runner/json_text.h"
#include "tests/support/card_lines.h"
#include "tests/support/service_user.h"

namespace e2e {

using qelhost::Subprocess;
using qelhost::WaitFor;

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  std::string error;
  if (!qelhost::ParseJsonText(text, v, error)) return Json::Value();
  return v;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Doors on the simulator's one line: each {data id, bus address, diId}.
using Door = card_lines::Door;

struct BusTiming {
  int poll_interval_ms = 100;
  int port_reply_timeout_ms = 200;
};

// A configuration for several doors on the simulator's line.
inline void WriteBusConfig(const qelhost::SimBench& bench, const std::vector<Door>& doors, int offline_poll_interval_s,
                           BusTiming timing = {}) {
  Json::Value config(Json::objectValue);
  config["data_dir"] = bench.data_dir();
  config["plugins"].append(DOORTAVO_SO);
  config["control_socket"] = bench.runner_socket();
  config["poll_interval_ms"] = timing.poll_interval_ms;
  config["reply_timeout_ms"] = 5000;  // the port's own is what counts
  config["offline_poll_interval_s"] = offline_poll_interval_s;
  Json::Value port(Json::objectValue);
  port["device"] = bench.link();
  port["reply_timeout_ms"] = timing.port_reply_timeout_ms;
  for (const Door& door : doors) {
    port["devices"].append(card_lines::DoorDevice(door));
    config["digital_inputs"][std::to_string(door.di_id - 1)] = 0;
  }
  config["ports"].append(port);
  std::ofstream out(bench.config_file());
  out << CompactJson(config) << "\n";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelhost-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    user_ = ServiceTestUser({QELHOST_EXE, DOORTAVO_SIM_EXE, DOORTAVO_SO});
    bench_ = std::make_unique<qelhost::SimBench>(dir_, user_);
    sim_socket_ = bench_->sim_socket();
    socket_ = bench_->runner_socket();
    config_ = bench_->config_file();
  }

  void TearDown() override {
    runner_.reset();
    bench_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::cerr << "runner log:\n" << ReadFile(dir_ + "/runner.log") << "files kept in " << dir_ << std::endl;
    }
  }

  void StartSim() {
    const std::string line = bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
    ASSERT_NE(line.find("address 5"), std::string::npos) << line;
  }

  void WriteConfig(int di0) { bench_->WriteConfig(DOORTAVO_SO, 200, di0); }

  // WriteConfig(0)'s configuration with an uplink to 127.0.0.1:`port` for
  // site "north-7", not yet written back.
  Json::Value UplinkConfig(int port) {
    WriteConfig(0);
    Json::Value config = ParseJson(ReadFile(config_));
    config["uplink"]["host"] = "127.0.0.1";
    config["uplink"]["port"] = port;
    config["uplink"]["site"] = "north-7";
    return config;
  }

  void StartRunner(const std::vector<std::string>& extra = {}) { runner_ = bench_->StartRunner(QELHOST_EXE, extra); }

  // SIGTERM, then the exit status.
  int StopRunner() {
    runner_->Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(runner_->Wait(10000, status));
    return status;
  }

  Json::Value Status() { return qelhost::ControlStatus(socket_, 20000); }
  Json::Value Sim(const std::string& line) { return bench_->Sim(line); }

  // `qelhost ctl --socket ... ARGS`: its exit code and standard output.
  int CtlCli(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {"ctl", "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return QelhostCli(argv, out);
  }

  // `qelhost ARGS`: its exit code and standard output, or -1 when it has
  // not ended within `timeout_s`. `run` and `check` run as the runner's
  // user, as the service's own would; the rest as the test, as an
  // operator's would.
  int QelhostCli(const std::vector<std::string>& args, std::string& out, int timeout_s = 30) {
    std::vector<std::string> argv = {QELHOST_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool service = !args.empty() && (args[0] == "run" || args[0] == "check");
    if (service) bench_->HandOver(dir_);
    Subprocess ctl(argv, dir_ + "/ctl.log", service ? user_ : std::nullopt);
    int status = -1;
    out.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!ctl.Wait(50, status) && std::chrono::steady_clock::now() < deadline) out += ctl.DrainOutput();
    out += ctl.DrainOutput();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<qelhost::StoredEvent> Rows() { return bench_->Events(); }

  // The uid the runner runs as.
  uid_t RunnerUid() const { return user_ ? user_->uid : ::geteuid(); }
  // A uid that is neither root nor the runner's: another user of the
  // machine, whether or not it has a name.
  uid_t OtherUid() const { return RunnerUid() == 65534 ? 65533 : 65534; }

  // WaitFor that keeps the runner's standard output drained meanwhile: a
  // device that prints a line at every failed save would otherwise fill the
  // pipe and stall its port.
  bool Until(const std::function<bool()>& condition, int timeout_ms) {
    return WaitFor(
        [&] {
          RunnerOutput();
          return condition();
        },
        timeout_ms);
  }
  // Everything the runner has written to its standard output so far.
  const std::string& RunnerOutput() {
    if (runner_) runner_out_ += runner_->DrainOutput();
    return runner_out_;
  }

  int CountReason(const std::string& reason) {
    int n = 0;
    for (const qelhost::StoredEvent& r : Rows()) n += r.Reason == reason;
    return n;
  }

  std::string dir_, sim_socket_, socket_, config_;
  std::optional<qelhost::ProcessUser> user_;
  std::unique_ptr<qelhost::SimBench> bench_;
  std::unique_ptr<Subprocess> runner_;
  std::string runner_out_;
};

}  // namespace e2e
