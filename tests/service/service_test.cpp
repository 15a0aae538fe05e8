// The runner under a service manager: the sd_notify protocol (READY=1 once
// started, WATCHDOG=1 while fed, STOPPING=1 at SIGTERM), a missing port that
// does not hold the start, and the journal's line style.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/sim_bench.h"
#include "demo/subprocess.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "tests/service/bench_fixture.h"
#include "tests/service/notify_socket.h"

namespace {

using qelhost::Subprocess;
using qelhost::WaitFor;

class Service : public BenchFixture {
 protected:
  void StartRunner(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QELHOST_EXE, "run", "--config", bench_->config_file()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    runner_ = std::make_unique<Subprocess>(argv, bench_->runner_log());
  }

  int StopRunner() {
    runner_->Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(runner_->Wait(15000, status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Json::Value Device() { return qelhost::ControlStatus(bench_->runner_socket(), 5000)["devices"][0]; }

  // The simulator and the runner under a service manager that asks for a
  // watchdog every 400 ms; the manager's end of the socket.
  std::unique_ptr<NotifySocket> StartNotified() {
    bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
    bench_->WriteConfig(DOORTAVO_SO, 200, 0);
    auto notify = std::make_unique<NotifySocket>(dir_ + "/notify");
    setenv("NOTIFY_SOCKET", notify->path().c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    StartRunner();
    return notify;
  }
};

TEST_F(Service, NotifiesReadyOnceStartedFeedsTheWatchdogAndNotifiesStopping) {
  std::unique_ptr<NotifySocket> manager = StartNotified();
  NotifySocket& notify = *manager;

  const std::vector<std::string> first = notify.ReceiveUntil("READY=1", 20000);
  ASSERT_EQ(first, std::vector<std::string>{"READY=1"});
  // Ready means started: the devices are made and the socket answers at once.
  EXPECT_NE(ReadFile(bench_->runner_log()).find("device 17 (doortavo) on " + bench_->link()), std::string::npos);
  EXPECT_EQ(Device()["data_id"].asUInt(), 17u);

  // Fed every 200 ms; a loaded machine may stretch that, never stop it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1") << i;

  EXPECT_EQ(StopRunner(), 0);
  const std::vector<std::string> last = notify.ReceiveUntil("STOPPING=1", 5000);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_EQ(notify.Receive(300), "") << "nothing after STOPPING=1";
}

// SIGHUP is a reload, not an end: RELOADING=1 (with the time it began, as
// systemd asks) and READY=1 again, the runner still running and its watchdog
// fed afterwards.
TEST_F(Service, SighupReloadsAndTellsTheServiceManager) {
  std::unique_ptr<NotifySocket> manager = StartNotified();
  NotifySocket& notify = *manager;
  ASSERT_FALSE(notify.ReceiveUntil("READY=1", 20000).empty());
  runner_->Signal(SIGHUP);
  std::vector<std::string> reload = notify.ReceiveUntil("READY=1", 10000);
  ASSERT_FALSE(reload.empty());
  EXPECT_EQ(reload.back(), "READY=1");
  int reloading = 0;
  for (const std::string& m : reload) reloading += m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
  EXPECT_EQ(reloading, 1);
  EXPECT_EQ(notify.ReceiveUntil("WATCHDOG=1", 5000).back(), "WATCHDOG=1");
  EXPECT_EQ(Device()["data_id"].asUInt(), 17u);
  EXPECT_NE(ReadFile(bench_->runner_log()).find("1 port(s) kept"), std::string::npos);
  // The status line for `systemctl status`, sent again after the reload.
  EXPECT_EQ(notify.LastStatus().rfind("STATUS=doors: ", 0), 0u) << notify.LastStatus();
  EXPECT_NE(notify.LastStatus().find(" online, "), std::string::npos) << notify.LastStatus();
  EXPECT_EQ(StopRunner(), 0);
}

// A reload asked for over the control socket (what ExecReload runs) is the
// same reload: the service manager sees it, and the answer comes once it
// is done, with its outcome.
TEST_F(Service, AControlReloadTellsTheServiceManagerAndAnswersWithItsOutcome) {
  std::unique_ptr<NotifySocket> manager = StartNotified();
  NotifySocket& notify = *manager;
  ASSERT_FALSE(notify.ReceiveUntil("READY=1", 20000).empty());
  const Json::Value applied = qelhost::ControlReload(bench_->runner_socket(), 20000);
  EXPECT_TRUE(applied["ok"].asBool()) << CompactJson(applied);
  EXPECT_NE(applied["summary"].asString().find("1 port(s) kept"), std::string::npos) << CompactJson(applied);
  std::vector<std::string> reload = notify.ReceiveUntil("READY=1", 10000);
  ASSERT_FALSE(reload.empty());
  int reloading = 0;
  for (const std::string& m : reload) reloading += m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
  EXPECT_EQ(reloading, 1);
  EXPECT_NE(ReadFile(bench_->runner_log()).find("on a control request"), std::string::npos);

  std::ofstream(bench_->config_file(), std::ios::trunc) << "{";
  const Json::Value refused = qelhost::ControlReload(bench_->runner_socket(), 20000);
  EXPECT_FALSE(refused["ok"].asBool());
  EXPECT_NE(refused["error"].asString().find("reload refused, the running configuration is kept: "), std::string::npos)
      << CompactJson(refused);
  EXPECT_EQ(Device()["data_id"].asUInt(), 17u);
  EXPECT_EQ(StopRunner(), 0);
}

TEST_F(Service, AMissingPortDoesNotHoldTheStartAndOpensWhenItAppears) {
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);  // the simulator's link is not there yet
  NotifySocket notify(dir_ + "/notify");
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  StartRunner();

  ASSERT_EQ(notify.ReceiveUntil("READY=1", 20000), std::vector<std::string>{"READY=1"});
  EXPECT_NE(ReadFile(bench_->runner_log()).find("warning: " + bench_->link() + " is not there"), std::string::npos);
  EXPECT_FALSE(Device()["port_open"].asBool());
  EXPECT_EQ(notify.Receive(300), "") << "no watchdog was asked for";

  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  EXPECT_TRUE(WaitFor([&] { return Device()["port_open"].asBool() && Device()["source"] == "published"; }, 20000))
      << CompactJson(Device());
  EXPECT_NE(ReadFile(bench_->runner_log()).find("port " + bench_->link() + ": open again"), std::string::npos);
  EXPECT_EQ(StopRunner(), 0);
}

// JOURNAL_STREAM as systemd sets it: the device and inode of the stream on
// standard error.
std::string StreamOf(const std::string& file) {
  std::ofstream{file};
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(Service, UnderTheJournalLinesCarryTheirPriorityAndNoTime) {
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  // "<N>qelhost: ..." with N one of the four priorities, or "HH:MM:SS.mmm qelhost: ...".
  auto journal_line = [](const std::string& line) {
    return line.size() > 12 && line[0] == '<' && std::string("3467").find(line[1]) != std::string::npos &&
           line.compare(2, 10, ">qelhost: ") == 0;
  };
  auto stamped_line = [](const std::string& line) {
    const std::string shape = "dd:dd:dd.ddd qelhost: ";
    if (line.size() <= shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    return true;
  };
  const struct {
    const char* name;
    bool stream_is_stderr;  // JOURNAL_STREAM names the runner's standard error
    bool set_stream;
    const char* style;
    bool journal;
  } cases[] = {
      {"journal stream on stderr", true, true, "auto", true},
      {"journal stream elsewhere (inherited, stderr redirected)", false, true, "auto", false},
      {"no journal stream", false, false, "auto", false},
      {"asked for", false, false, "journal", true},
      {"plain asked for under the journal", true, true, "plain", false},
  };
  for (const auto& c : cases) {
    const std::string other = dir_ + "/other.log";
    const std::string stream = StreamOf(c.stream_is_stderr ? bench_->runner_log() : other);
    if (c.set_stream) {
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    StartRunner({"--for", "1.5", "--trace", "--log-style", c.style});
    int status = -1;
    ASSERT_TRUE(runner_->Wait(20000, status)) << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    std::istringstream log(ReadFile(bench_->runner_log()));
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
      ++lines;
      EXPECT_TRUE((c.journal ? journal_line(line) : stamped_line(line))) << c.name << ": " << line;
    }
    EXPECT_GT(lines, 5) << c.name;
    if (c.journal) {
      const std::string text = ReadFile(bench_->runner_log());
      EXPECT_NE(text.find("<6>qelhost: running for 1.5 s\n"), std::string::npos) << c.name;
      EXPECT_NE(text.find("<4>qelhost: warning: " + bench_->link() + " is a pseudo-terminal"), std::string::npos)
          << c.name;
      EXPECT_NE(text.find("<7>qelhost: " + bench_->link() + " TX mark  05"), std::string::npos) << c.name;
    }
    runner_.reset();
  }

  // A start that fails says so at error priority.
  setenv("JOURNAL_STREAM", StreamOf(bench_->runner_log()).c_str(), 1);
  runner_ = std::make_unique<Subprocess>(
      std::vector<std::string>{QELHOST_EXE, "run", "--config", dir_ + "/absent.json"}, bench_->runner_log());
  int status = -1;
  ASSERT_TRUE(runner_->Wait(10000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_EQ(ReadFile(bench_->runner_log()), "<3>qelhost: " + dir_ + "/absent.json: cannot be read\n");
}

}  // namespace
