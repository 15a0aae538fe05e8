// One runner per line: a second runner, or a check whose socket finds no
// runner, is refused on a line a runner holds, with the holder named.
#include <filesystem>
#include <string>

#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using e2e::ReadFile;

TEST_F(EndToEnd, ASecondRunnerOrACheckOnAHeldLineIsRefusedNamingTheHolder) {
  StartSim();
  WriteConfig(0);
  StartRunner();

  // Another configuration on the same line: its own folder and socket.
  const std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);
  std::string text = ReadFile(config_);
  for (const std::string& name : {std::string("/var"), std::string("/qelhost.sock")}) {
    const std::size_t at = text.find(dir_ + name);
    ASSERT_NE(at, std::string::npos) << name;
    text.replace(at, dir_.size() + name.size(), other + name);
  }
  const std::string other_config = other + "/qelhost.json";
  std::ofstream(other_config) << text;

  const std::string holder = "serial port " + bench_->link() + " is in use by another program (PID " +
                             std::to_string(runner_->pid()) + " (qelhost))";
  std::string out;
  EXPECT_EQ(QelhostCli({"run", "--config", other_config, "--for", "2"}, out), 1);
  EXPECT_NE(ReadFile(dir_ + "/ctl.log").find(holder), std::string::npos) << ReadFile(dir_ + "/ctl.log");
  EXPECT_EQ(QelhostCli({"check", "--config", other_config}, out), 1);
  EXPECT_NE(out.find("error: " + holder), std::string::npos) << out;

  // The first runner went on undisturbed.
  EXPECT_TRUE(Status()["ok"].asBool());
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
