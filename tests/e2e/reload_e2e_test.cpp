// SIGHUP reloads the configuration without a stop: ports added, removed or
// changed are restarted, the others keep running; a file that is wrong
// leaves the running set as it was.
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using e2e::ReadFile;
using qelhost::WaitFor;

// Each port: the simulator's link and the data ids of its doors (all at the
// simulator's address, each door on its own line here).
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
    for (unsigned int data_id : p.second) {
      Json::Value device(Json::objectValue);
      device["type"] = "doortavo";
      device["data_id"] = data_id;
      device["settings"]["appSetting"]["doorId"] =
          data_id == qelhost::kBenchDataId ? qelhost::kBenchDoorAddress : door_id;
      device["settings"]["appSetting"]["diId"] = 1;
      port["devices"].append(device);
    }
    config["ports"].append(port);
  }
  std::ofstream out(bench.config_file());
  out << qelhost::CompactJson(config) << "\n";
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
  qelhost::SimBench second(dir_ + "/b");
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

}  // namespace
