// The runner with an uplink configured, against the simulator and a real
// mosquitto: a swipe read out reaches the subscriber, the door's opening
// reaches its status topic, and `ctl status` and `ctl metrics` show the
// uplink's figures; a reload that would change the uplink is refused.
#include <signal.h>

#include "host/compact_json.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_recorder.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, UplinkPublishesReadOutSwipesAndDoorStatusAndCtlShowsItsFigures) {
  if (!MqttBroker::Available()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)";
  MqttBroker broker(dir_);
  broker.Start();
  MqttRecorder recorder(broker.port(), "qelhost/#");
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.subscriptions() > 0; }, 30000));

  StartSim();
  Json::Value config = UplinkConfig(broker.port());
  std::ofstream(config_) << CompactJson(config);
  StartRunner();

  ASSERT_TRUE(Sim("swipe 0 1234567")["ok"].asBool());
  ASSERT_TRUE(Until(
      [&] {
        const auto ids = recorder.EventIds();
        return ids.count(17) && !ids.at(17).empty();
      },
      20000));
  EXPECT_NE(recorder.Last("qelhost/north-7/door/17/event").find("\"CardNo\":\"1234567\""), std::string::npos);
  EXPECT_TRUE(Until([&] { return recorder.Last("qelhost/north-7/status") == "online"; }, 20000));

  std::string out;
  EXPECT_EQ(CtlCli({"di", "0", "1"}, out), 0);
  EXPECT_TRUE(Until(
      [&] { return recorder.Last("qelhost/north-7/door/17/status").find("\"door\":\"open\"") != std::string::npos; },
      20000));

  ASSERT_TRUE(Until([&] { return Status()["uplink"]["backlog"].asInt() == 0; }, 20000));
  EXPECT_EQ(CtlCli({"status"}, out), 0);
  EXPECT_NE(out.find("uplink: connected, acknowledged up to event "), std::string::npos) << out;
  EXPECT_EQ(CtlCli({"status", "--json"}, out), 0);
  const Json::Value status = ParseJson(out);
  ASSERT_TRUE(status.isArray()) << out;
  EXPECT_TRUE(status[0]["uplink"]["connected"].asBool()) << out;
  EXPECT_EQ(status[0]["uplink"]["backlog"].asInt(), 0) << out;
  EXPECT_EQ(CtlCli({"metrics"}, out), 0);
  EXPECT_NE(out.find("\nqelhost_uplink_connected 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nqelhost_uplink_backlog_events 0\n"), std::string::npos) << out;

  // The uplink's connection is made at start only: a reload that changes it
  // is refused whole, and the uplink goes on as it was.
  config["uplink"]["site"] = "south-1";
  std::ofstream(config_) << CompactJson(config);
  runner_->Signal(SIGHUP);
  EXPECT_TRUE(Until(
      [&] {
        return ReadFile(dir_ + "/runner.log").find("uplink.site: changed; that takes a restart, not a reload") !=
               std::string::npos;
      },
      20000))
      << ReadFile(dir_ + "/runner.log");
  EXPECT_TRUE(Status()["uplink"]["connected"].asBool());

  EXPECT_EQ(StopRunner(), 0);
  EXPECT_TRUE(recorder.WaitFor([&] { return recorder.Last("qelhost/north-7/status") == "offline"; }, 20000));
}

}  // namespace
}  // namespace e2e
