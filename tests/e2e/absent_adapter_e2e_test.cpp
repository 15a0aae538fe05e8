// A door whose adapter is not plugged in at the start: the runner starts,
// the door goes offline as a silent one does, in the status and the
// metrics, and is heard as soon as the adapter (the simulator's pty)
// appears.
#include <string>

#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using e2e::ReadFile;

TEST_F(EndToEnd, ADoorWithoutItsAdapterGoesOfflineAndComesBackWhenItIsPluggedIn) {
  WriteConfig(0);
  StartRunner();
  auto door = [&] { return Status()["devices"][0]; };
  EXPECT_TRUE(Until([&] { return door()["link"]["state"].asString() == "offline"; }, 20000)) << CompactJson(door());
  EXPECT_FALSE(door()["port_open"].asBool());
  EXPECT_EQ(door()["link"]["polls"].asUInt64(), 0u);
  std::string metrics;
  ASSERT_EQ(CtlCli({"metrics"}, metrics), 0);
  EXPECT_NE(metrics.find("state=\"offline\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(ReadFile(dir_ + "/runner.log").find("device 17: offline: its port has not been open"), std::string::npos)
      << ReadFile(dir_ + "/runner.log");

  StartSim();
  EXPECT_TRUE(Until([&] { return door()["link"]["state"].asString() == "online"; }, 20000)) << CompactJson(door());
  EXPECT_TRUE(door()["port_open"].asBool());
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
