// SIGHUP and `qelhost ctl reload` reload the configuration without a stop:
// ports added, removed or changed are restarted, the others keep running; a
// file that is wrong leaves the running set as it was, and `ctl reload`
// exits with the outcome.
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/compact_json.h"
#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using e2e::ReadFile;
using qelhost::WaitFor;

// Each port: the simulator's link and the data ids of its doors (the first
// on each line at the simulator's address, the others after it).
using Ports = std::vector<std::pair<std::string, std::vector<unsigned int>>>;

void WritePorts(const qelhost::SimBench& bench, const Ports& ports, int door_id = qelhost::kBenchDoorAddress) {
  Json::Value config(Json::objectValue);
  config["data_dir"] = bench.data_dir();
  config["plugins"].append(DOORTAVO_SO);
  config["control_socket"] = bench.runner_socket();
  config["poll_interval_ms"] = 100;
  config["reply_timeout_ms"] = 300;
  config["digital_inputs"]["0"] = 0;
  for (const auto& p : ports) {
    Json::Value port(Json::objectValue);
    port["device"] = p.first;
    for (std::size_t i = 0; i < p.second.size(); ++i) {
      const unsigned int data_id = p.second[i];
      Json::Value device(Json::objectValue);
      device["type"] = "doortavo";
      device["data_id"] = data_id;
      // Doors after the first on a line take the addresses after it: two
      // doors may not share one.
      device["settings"]["appSetting"]["doorId"] =
          (data_id == qelhost::kBenchDataId ? qelhost::kBenchDoorAddress : door_id) + static_cast<int>(i);
      device["settings"]["appSetting"]["diId"] = 1;
      port["devices"].append(device);
    }
    config["ports"].append(port);
  }
  std::ofstream out(bench.config_file());
  out << CompactJson(config) << "\n";
}

class Reload : public EndToEnd {
 protected:
  // Replies counted for each door the runner shows, by data id.
  std::map<unsigned int, unsigned long long> Replies() {
    std::map<unsigned int, unsigned long long> out;
    const Json::Value status = Status();
    for (const Json::Value& d : status["devices"]) out[d["data_id"].asUInt()] = d["link"]["replies"].asUInt64();
    return out;
  }
  int LogCount(const std::string& part) {
    const std::string log = ReadFile(dir_ + "/runner.log");
    int n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  void Hup(const std::string& awaited, int count) {
    runner_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return LogCount(awaited) >= count; }, 10000)) << awaited;
  }
};

TEST_F(Reload, AddsAndRemovesPortsKeepsTheUnchangedOneAndRefusesAWrongFile) {
  StartSim();
  qelhost::SimBench second(dir_ + "/b", user_);
  std::filesystem::create_directories(second.dir());
  ASSERT_NE(second.StartSimulator(DOORTAVO_SIM_EXE, false).find("address 5"), std::string::npos);

  WritePorts(*bench_, {{bench_->link(), {17}}});
  StartRunner();
  ASSERT_TRUE(WaitFor([&] { return Replies()[17] >= 3; }, 10000));

  // A port added: its door starts polling; the first port's door keeps its
  // thread and its figures (they go on from where they were, no restart).
  WritePorts(*bench_, {{bench_->link(), {17}}, {second.link(), {18}}});
  const unsigned long long before = Replies()[17];
  Hup("reloaded ", 1);
  EXPECT_EQ(LogCount("1 port(s) kept, 0 restarted, 1 added, 0 removed"), 1) << ReadFile(dir_ + "/runner.log");
  ASSERT_TRUE(WaitFor([&] { return Replies()[18] >= 3; }, 10000));
  EXPECT_GE(Replies()[17], before + 3);
  EXPECT_EQ(LogCount("port " + bench_->link() + " stopped"), 0);
  EXPECT_EQ(LogCount("device 17 (doortavo)"), 1) << "the first door was made once";

  // A wrong file: refused whole, both doors go on.
  WritePorts(*bench_, {{bench_->link(), {17}}, {second.link(), {18}}}, 300);
  const auto running = Replies();
  Hup("reload refused", 1);
  EXPECT_EQ(LogCount("appSetting.doorId: expected the controller's bus address"), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = Replies();
        return now.size() == 2 && now[17] >= running.at(17) + 3 && now[18] >= running.at(18) + 3;
      },
      10000));

  // A changed door restarts its port only; a removed port stops.
  WritePorts(*bench_, {{bench_->link(), {17, 19}}});
  Hup("reloaded ", 2);
  EXPECT_EQ(LogCount("0 port(s) kept, 1 restarted, 0 added, 1 removed"), 1) << ReadFile(dir_ + "/runner.log");
  ASSERT_TRUE(WaitFor([&] { return Replies().count(19) == 1 && Replies()[17] >= 2; }, 10000));
  EXPECT_EQ(Replies().count(18), 0u);
  EXPECT_EQ(StopRunner(), 0);
  second.StopSimulator();
}

// `ctl reload` exits 0 only for a file applied whole; a runner started with
// a relative --config reads that same file at every reload, though it works
// in its data_dir; and `ctl --config` finds the socket in a file the runner
// would refuse.
TEST_F(Reload, CtlReloadExitsWithTheOutcomeAndARelativeConfigIsReadAgain) {
  StartSim();
  WritePorts(*bench_, {{bench_->link(), {17}}});
  // Started in the file's own folder, by its bare name (the shell execs the
  // runner, so signals reach it).
  runner_ = std::make_unique<qelhost::Subprocess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "cd '" + bench_->dir() + "' && exec '" + QELHOST_EXE + "' run --config qelhost.json"},
      bench_->runner_log());
  ASSERT_TRUE(bench_->WaitForRunner(20000)) << ReadFile(dir_ + "/runner.log");
  ASSERT_TRUE(WaitFor([&] { return Replies()[17] >= 2; }, 10000));

  std::string out;
  WritePorts(*bench_, {{bench_->link(), {17, 19}}});
  EXPECT_EQ(CtlCli({"reload"}, out), 0) << ReadFile(dir_ + "/ctl.log") << ReadFile(dir_ + "/runner.log");
  EXPECT_NE(out.find("0 port(s) kept, 1 restarted, 0 added, 0 removed"), std::string::npos) << out;
  EXPECT_EQ(Replies().count(19), 1u) << "applied by the time ctl returns";

  WritePorts(*bench_, {{bench_->link(), {17, 19}}}, 300);
  EXPECT_EQ(CtlCli({"reload"}, out), 1);
  EXPECT_NE(ReadFile(dir_ + "/ctl.log").find("reload refused, the running configuration is kept"), std::string::npos)
      << ReadFile(dir_ + "/ctl.log");
  EXPECT_EQ(Replies().size(), 2u);

  // A file cut short still names the socket (its keys are written in order,
  // control_socket first).
  const std::string whole = ReadFile(config_);
  ASSERT_LT(whole.find("\"control_socket\""), whole.size() / 2);
  std::ofstream(config_, std::ios::trunc) << whole.substr(0, whole.size() / 2);
  EXPECT_EQ(QelhostCli({"ctl", "--config", config_, "status"}, out), 0) << ReadFile(dir_ + "/ctl.log");
  EXPECT_NE(ReadFile(dir_ + "/ctl.log").find("note: " + config_ + ": not valid JSON"), std::string::npos)
      << ReadFile(dir_ + "/ctl.log");
  EXPECT_EQ(QelhostCli({"ctl", "--config", config_, "reload"}, out), 1);

  // SIGHUP reads the relative path again too.
  WritePorts(*bench_, {{bench_->link(), {17}}});
  Hup("reloaded ", 2);
  EXPECT_EQ(LogCount("cannot be read"), 0) << ReadFile(dir_ + "/runner.log");
  EXPECT_EQ(Replies().count(19), 0u);
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
