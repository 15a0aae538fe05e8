// The runner (the built qelhost) with the real doortavo.so against the
// simulated controller (the built doortavo-sim) on a pseudo-terminal.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "demo/sim_bench.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "runner/json_text.h"
#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using e2e::ParseJson;
using e2e::ReadFile;
using qelhost::Subprocess;
using qelhost::WaitFor;

bool HasCard(const Json::Value& state, unsigned int id) {
  for (const Json::Value& card : state["cards"]) {
    if (card["id"].asUInt() == id) return true;
  }
  return false;
}

TEST_F(EndToEnd, RunsTheDoorAgainstTheSimulatorAndRestoresItsBlockAfterARestart) {
  StartSim();
  WriteConfig(0);
  StartRunner({"--trace"});

  // The socket can open doors: owner only, from the moment it exists.
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second poll reply sets the controller's clock from the unit's.
  ASSERT_TRUE(WaitFor([&] { return Sim("state")["clock_set_count"].asInt() >= 1; }, 8000));
  EXPECT_EQ(Sim("state")["clock"].asString().rfind("2020-", 0), std::string::npos) << Sim("state")["clock"].asString();

  // Two stored swipes are read out into the event table.
  ASSERT_TRUE(Sim("swipe 0 1234567")["ok"].asBool());
  ASSERT_TRUE(Sim("swipe 0x30 7654321")["ok"].asBool());
  ASSERT_TRUE(WaitFor([&] { return Rows().size() >= 2 && Sim("state")["stored"].asUInt() == 0; }, 10000));
  std::vector<qelhost::StoredEvent> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].CardNo, "1234567");
  EXPECT_EQ(rows[0].Reason, "正常打卡");
  EXPECT_EQ(rows[0].ReaderChannel, 5);
  EXPECT_EQ(rows[1].CardNo, "7654321");
  EXPECT_EQ(rows[1].Reason, "非注册卡打卡");
  EXPECT_EQ(rows[1].EventType, 10);

  // The command line as a site engineer uses it.
  std::string out;
  EXPECT_EQ(CtlCli({"ioctl", "17", "320", R"({"signal_id":"141600010010","SetValue":"1"})"}, out), 0);
  EXPECT_EQ(out, "{\"result\": 0, \"written\": 4, \"out\": 1}\n");
  EXPECT_EQ(CtlCli({"ioctl", "17", "324", R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})"}, out),
            0);
  EXPECT_EQ(out, "{\"result\": 0, \"written\": 0, \"out\": null}\n");
  Json::Value state = Sim("state");
  ASSERT_TRUE(HasCard(state, 1234567)) << CompactJson(state);
  EXPECT_EQ(state["cards"][0]["number"].asString(), "0012345678");
  EXPECT_EQ(state["cards"][0]["end_date"].asString(), "2025-06-30");
  EXPECT_EQ(CtlCli({"ioctl", "17", "326", R"({"1234567":""})"}, out), 0);
  EXPECT_FALSE(HasCard(Sim("state"), 1234567));
  // Text that is not JSON: the device answers -1, which ctl still prints.
  EXPECT_EQ(CtlCli({"ioctl", "17", "320", "{"}, out), 1);
  EXPECT_EQ(out, "{\"result\": -1, \"written\": 0, \"out\": null}\n");
  EXPECT_NE(CtlCli({"ioctl", "99", "320", "{}"}, out), 0);

  // The door contact opens; the published block follows it.
  EXPECT_EQ(CtlCli({"di", "0", "1"}, out), 0);
  ASSERT_TRUE(WaitFor([&] { return CountReason("开关门记录-开启") == 1; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return Status()["devices"][0]["door_state"].asInt() == 1; }, 5000));
  EXPECT_EQ(CtlCli({"status", "--json"}, out), 0);
  Json::Value status = ParseJson(out);
  ASSERT_TRUE(status.isArray()) << out;
  EXPECT_EQ(status[0]["data_id"].asUInt(), 17u);
  EXPECT_EQ(status[0]["door_state"].asInt(), 1);
  EXPECT_EQ(status[0]["poll_state"].asInt(), 0);
  EXPECT_FALSE(status[0]["time"].asString().empty());
  // The remote opening the controller recorded is read out as well.
  ASSERT_TRUE(WaitFor([&] { return CountReason("远程开门-门禁控制器事件") == 1; }, 10000));

  EXPECT_EQ(StopRunner(), 0);
  const std::string log = ReadFile(dir_ + "/runner.log");
  EXPECT_NE(log.find("TX mark  05"), std::string::npos);
  EXPECT_NE(log.find("PAUSE 150 ms"), std::string::npos);
  EXPECT_NE(log.find("RX 26 26 26"), std::string::npos);
  EXPECT_NE(log.find("pseudo-terminal"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket_));

  // Restart with the contact closed: the device takes its last block (door
  // open) from the cache, so its first round records the closing, and the
  // table of the first run is kept.
  const std::size_t before = Rows().size();
  WriteConfig(0);
  StartRunner({"--for", "30"});
  ASSERT_TRUE(WaitFor([&] { return CountReason("开关门记录-关闭") == 1; }, 5000));
  EXPECT_EQ(CountReason("开关门记录-开启"), 1);
  EXPECT_EQ(Rows().size(), before + 1);
  EXPECT_EQ(StopRunner(), 0);
}

// A door with no controller goes offline and off the wire, but its contact
// is still followed each round; the live door's counters move with the
// simulator's faults.
TEST_F(EndToEnd, AnAbsentDoorGoesOfflineKeepsItsContactAndTheLiveDoorCountsItsFaults) {
  StartSim();
  e2e::WriteBusConfig(*bench_, {{17, 5, 1}, {19, 7, 2}}, 3600);
  StartRunner();
  auto link = [&](int i) { return Status()["devices"][i]["link"]; };
  ASSERT_TRUE(WaitFor([&] { return link(1)["state"].asString() == "offline"; }, 20000));
  Json::Value absent = Status()["devices"][1];
  EXPECT_EQ(absent["reply_timeout_ms"].asInt(), 200);
  EXPECT_EQ(absent["address"].asInt(), 7);
  EXPECT_EQ(absent["link"]["polls"].asUInt(), 3u);
  EXPECT_EQ(absent["link"]["timeouts"].asUInt(), 3u);
  EXPECT_TRUE(absent["link"]["last_reply"].isNull());
  EXPECT_FALSE(absent["link"]["stale_since"].asString().empty());
  EXPECT_EQ(link(0)["state"].asString(), "online");

  // Its door opens: the event is stored while its polls stay off the wire.
  std::string out;
  ASSERT_EQ(CtlCli({"di", "1", "1"}, out), 0);
  auto opened = [&] {
    for (const qelhost::StoredEvent& r : Rows()) {
      if (r.data_id == 19 && r.Reason == "开关门记录-开启") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(opened, 5000));
  const std::uint64_t live_polls = link(0)["polls"].asUInt64();
  ASSERT_TRUE(WaitFor([&] { return link(0)["polls"].asUInt64() >= live_polls + 5; }, 10000));
  EXPECT_EQ(link(1)["polls"].asUInt(), 3u);

  // Two silent replies are two timeouts, not yet offline.
  const std::uint64_t timeouts = link(0)["timeouts"].asUInt64();
  ASSERT_TRUE(Sim("fault silence 2")["ok"].asBool());
  ASSERT_TRUE(WaitFor([&] { return link(0)["timeouts"].asUInt64() == timeouts + 2; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return link(0)["state"].asString() == "online"; }, 10000));
  // A garbled acknowledgement of a door opening is counted as such.
  ASSERT_TRUE(Sim("fault garbage 1000")["ok"].asBool());
  EXPECT_EQ(CtlCli({"ioctl", "17", "320", R"({"signal_id":"141600010010","SetValue":"1"})"}, out), 0);
  ASSERT_TRUE(Sim("fault none")["ok"].asBool());
  Json::Value live = link(0);
  EXPECT_GE(live["garbled"].asUInt(), 1u) << CompactJson(live);
  EXPECT_EQ(live["control"]["0"].asUInt(), 1u) << CompactJson(live);
  EXPECT_GE(live["clock_settings"].asUInt(), 1u);

  // The table and the metrics say the same.
  ASSERT_EQ(CtlCli({"status"}, out), 0);
  EXPECT_NE(out.find("LINK"), std::string::npos) << out;
  std::istringstream rows(out);
  std::string header, row17, row19;
  std::getline(rows, header);
  std::getline(rows, row17);
  std::getline(rows, row19);
  EXPECT_EQ(row17.rfind("17 ", 0), 0u) << out;
  EXPECT_NE(row17.find(" online "), std::string::npos) << out;
  EXPECT_EQ(row19.rfind("19 ", 0), 0u) << out;
  EXPECT_NE(row19.find(" offline "), std::string::npos) << out;
  ASSERT_EQ(CtlCli({"metrics"}, out), 0);
  EXPECT_NE(out.find("qelhost_link_state{data_id=\"19\",port=\"" + bench_->link() + "\",state=\"offline\"} 1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("# TYPE qelhost_polls_total counter"), std::string::npos) << out;
  EXPECT_EQ(StopRunner(), 0);
  const std::string log = ReadFile(bench_->runner_log());
  EXPECT_NE(log.find("device 19: offline: 3 polls unanswered in a row"), std::string::npos) << log;
}

// A controller that falls silent and comes back: offline after three
// polls, back with the first probe it answers.
TEST_F(EndToEnd, ASilentControllerIsBackOnlineAtItsFirstAnsweredProbe) {
  const std::string line = bench_->StartSimulator(DOORTAVO_SIM_EXE, false, {"--address", "6"});
  ASSERT_NE(line.find("address 5,6 "), std::string::npos) << line;
  e2e::WriteBusConfig(*bench_, {{17, 5, 1}, {18, 6, 2}}, 1);
  StartRunner();
  auto state = [&](int i) { return Status()["devices"][i]["link"]["state"].asString(); };
  ASSERT_TRUE(WaitFor([&] { return state(1) == "online"; }, 10000));
  ASSERT_TRUE(Sim("address 6 fault silence 1000000")["ok"].asBool());
  ASSERT_TRUE(WaitFor([&] { return state(1) == "offline"; }, 10000));
  EXPECT_EQ(state(0), "online");
  ASSERT_TRUE(Sim("address 6 fault none")["ok"].asBool());
  ASSERT_TRUE(WaitFor([&] { return state(1) == "online"; }, 10000));
  EXPECT_TRUE(Status()["devices"][1]["link"]["stale_since"].isNull());
  EXPECT_EQ(StopRunner(), 0);
  const std::string log = ReadFile(bench_->runner_log());
  EXPECT_NE(log.find("device 18: back online"), std::string::npos) << log;
}

TEST_F(EndToEnd, SimSubcommandSendsOneRequestAndReportsItsOutcome) {
  StartSim();
  std::string out;
  EXPECT_EQ(QelhostCli({"sim", "--control", sim_socket_, "swipe", "0", "1234567", "14:07"}, out), 0);
  EXPECT_NE(out.find("\"stored\":1"), std::string::npos) << out;
  EXPECT_EQ(QelhostCli({"sim", "--control", sim_socket_, "no-such-request"}, out), 1);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_EQ(Sim("state")["stored"].asInt(), 1);
  EXPECT_EQ(QelhostCli({"sim", "--control", dir_ + "/absent.sock", "state"}, out), 1);
}

// The socket file is 0600, so another user cannot even connect; if its mode
// is ever widened, the peer check still turns the request away.
TEST_F(EndToEnd, ControlSocketRefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = OtherUid();
  StartSim();
  WriteConfig(0);
  StartRunner();

  // The child exits 0 when it was refused, 1 when its request got through,
  // 2 when it could not become the other user.
  auto try_as_other = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) _exit(2);
      try {
        Json::Value reply = qelhost::ControlDi(socket_, 0, 1, 5000);
        _exit(reply["ok"].asBool() ? 1 : 0);
      } catch (const std::exception&) {
        _exit(0);
      }
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // The folder itself must not be what stops the other user.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  EXPECT_EQ(try_as_other(), 0);
  EXPECT_EQ(ReadFile(dir_ + "/runner.log").find("refused"), std::string::npos) << "the file mode refuses first";
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  EXPECT_EQ(try_as_other(), 0);
  EXPECT_NE(ReadFile(dir_ + "/runner.log").find("refused a connection from uid " + std::to_string(other)),
            std::string::npos);
  // Neither request reached the unit: the door stays closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(CountReason("开关门记录-开启"), 0);
  EXPECT_EQ(StopRunner(), 0);
}

// A bad configuration or key: one line naming the file and the key, exit 2;
// a port that cannot be used: exit 1 naming it.
TEST_F(EndToEnd, BadConfigurationsAreNamedAndRefused) {
  const std::string plugin = DOORTAVO_SO;
  // Settings the door accepts: each case has one fault only.
  const std::string door = R"("settings": {"appSetting": {"doorId": 5, "diId": 1}})";
  const std::string inputs = R"(, "digital_inputs": {"0": 0})";
  const struct {
    const char* name;
    std::string text;
    std::string expected;
    int exit_code;
  } cases[] = {
      {"not JSON", "{\"plugins\": [", "not valid JSON", 2},
      {"unknown key", R"({"plugins": ["x.so"], "ports": [], "pol_interval_ms": 5})", "pol_interval_ms: unknown key", 2},
      {"wrong type", R"({"plugins": ["x.so"], "poll_interval_ms": "fast", "ports": []})", "poll_interval_ms:", 2},
      {"plug-in missing",
       R"({"data_dir": ")" + dir_ + R"(/var", "plugins": [")" + dir_ +
           R"(/none.so"], "ports": [{"device": "/dev/null", "devices": [{"type": "doortavo", "data_id": 1, )" + door +
           "}]}]" + inputs + "}",
       "plugins[0]: cannot load plug-in", 2},
      {"type nobody makes",
       R"({"data_dir": ")" + dir_ + R"(/var", "plugins": [")" + plugin +
           R"("], "ports": [{"device": "/dev/null", "devices": [{"type": "doortavi", "data_id": 1}]}]})",
       "ports[0].devices[0].type: no loaded plug-in makes \"doortavi\"", 2},
      {"one line twice",
       R"({"data_dir": ")" + dir_ + R"(/var", "plugins": [")" + plugin +
           R"("], "ports": [{"device": "/dev/null", "devices": [{"type": "doortavo", )" + R"("data_id": 1, )" + door +
           R"(}]}, {"device": ")" + dir_ + R"(/null-link", "devices": [{"type": "doortavo", "data_id": 2, )" + door +
           "}]}]" + inputs + "}",
       "ports[1].device: " + dir_ + "/null-link reaches the same line as ports[0].device (/dev/null)", 2},
      {"not a terminal",
       R"({"data_dir": ")" + dir_ + R"(/var", "plugins": [")" + plugin +
           R"("], "ports": [{"device": "/dev/null", "devices": [{"type": "doortavo", "data_id": 1, )" + door + "}]}]" +
           inputs + "}",
       "/dev/null is not a terminal", 1},
  };
  ASSERT_EQ(symlink("/dev/null", (dir_ + "/null-link").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(config_);
      out << c.text;
    }
    bench_->HandOver(dir_);
    Subprocess run({QELHOST_EXE, "run", "--config", config_}, dir_ + "/err.log", user_);
    int status = -1;
    ASSERT_TRUE(run.Wait(20000, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    const std::string err = ReadFile(dir_ + "/err.log");
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    if (c.exit_code == 2) {
      EXPECT_NE(err.find(config_), std::string::npos) << err;
    }
  }
  Subprocess missing({QELHOST_EXE, "run", "--config", dir_ + "/absent.json"}, dir_ + "/err.log", user_);
  int status = -1;
  ASSERT_TRUE(missing.Wait(20000, status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(ReadFile(dir_ + "/err.log").find("absent.json: cannot be read"), std::string::npos);
}

}  // namespace
