// One runner per line: a second runner, or a check whose socket finds no
// runner, is refused on a line a runner holds, with the holder named; and
// the line is free again for the next one once they are gone.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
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

  // The simulator keeps its end of the pty open, so the terminal, and any
  // exclusive flag left on it, outlive the runner: a restarted service's
  // unprivileged open would fail. Root passes the flag, so it is read.
  const int fd = ::open(bench_->link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  const int asked = ::ioctl(fd, TIOCGEXCL, &exclusive);
  const int error = errno;
  ::close(fd);
  // qemu-user passes TIOCEXCL and TIOCNXCL on but does not know TIOCGEXCL.
  if (asked != 0 && (error == EINVAL || error == ENOTTY || error == ENOSYS)) {
    GTEST_SKIP() << "TIOCGEXCL is not answered here (an emulator?): " << std::strerror(error);
  }
  ASSERT_EQ(asked, 0) << std::strerror(error);
  EXPECT_EQ(exclusive, 0) << "the stopped runner left the port exclusive";
}

}  // namespace

// The service restarts as its own user while the simulator (as an adapter's
// driver would) keeps the terminal: the new runner must open the port again
// and hear the door. An exclusive flag the first one left would refuse that
// open to everyone but root, so the test means nothing as root.
TEST_F(EndToEnd, ARestartAsTheServiceUserOpensTheHeldPortAgain) {
  if (RunnerUid() == 0) GTEST_SKIP() << "no unprivileged user to run the runner as";
  StartSim();
  WriteConfig(0);
  auto heard = [&] {
    const Json::Value door = Status()["devices"][0];
    return door["port_open"].asBool() && door["link"]["state"].asString() == "online";
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_THROW(StartRunner()) << ReadFile(dir_ + "/runner.log");
    EXPECT_TRUE(Until(heard, 10000)) << CompactJson(Status()) << ReadFile(dir_ + "/runner.log");
    EXPECT_EQ(StopRunner(), 0);
  }
}
