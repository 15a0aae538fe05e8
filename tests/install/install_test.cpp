// `cmake --install` into a DESTDIR, then the installed programs as a site
// unit runs them: the runner loads the installed plug-in by its bare name
// from its own plug-in folder and drives the installed simulator on a pty.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "demo/subprocess.h"
#include "host/compact_json.h"
#include "runner/config.h"
#include "runner/control_client.h"
#include "runner/install_paths.h"
#include "runner/json_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qelhost::Subprocess;
using qelhost::WaitFor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end: its exit code (-1 when it did not end within
// `timeout_ms`) and its standard output.
int RunToEnd(const std::vector<std::string>& argv, const std::string& err_file, std::string& out, int timeout_ms) {
  Subprocess child(argv, err_file);
  int status = -1;
  out.clear();
  const bool ended = WaitFor(
      [&] {
        out += child.DrainOutput();
        return child.Wait(0, status);
      },
      timeout_ms);
  out += child.DrainOutput();
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char chunk[512];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
  return out;
}

int CountRows(const std::string& db_file, const std::string& reason) {
  sqlite3* db = nullptr;
  int count = 0;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM hxwpa31_event WHERE Reason = ?", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, reason.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    bin_ = root_ + "/usr/bin";
    ASSERT_EQ(setenv("DESTDIR", root_.c_str(), 1), 0);
    std::string out;
    const int rc =
        RunToEnd({CMAKE_COMMAND, "--install", QEL_BUILD_DIR, "--prefix", "/usr"}, dir_ + "/install.log", out, 120000);
    unsetenv("DESTDIR");
    ASSERT_EQ(rc, 0) << out << ReadFile(dir_ + "/install.log");
  }

  TempDir tmp_;
  std::string dir_, root_, bin_;
};

TEST_F(InstalledTree, HoldsEveryPieceWhereTheRunnerLooksForIt) {
  const struct {
    const char* path;
    bool executable;
  } files[] = {
      {"usr/bin/qelhost", true},
      {"usr/bin/doortavo-sim", true},
      {"usr/lib/qelhost/libqelframework.so", false},
      {"usr/lib/qelhost/libqelstore.so", false},
      {"usr/lib/qelhost/libqelhost_commands.so", false},
      {"usr/lib/qelhost/plugins/doortavo.so", false},
      {"etc/qelhost/qelhost.json", false},
  };
  for (const auto& f : files) {
    const std::string path = root_ + "/" + f.path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    if (f.executable) {
      EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
    }
  }

  // The build tree's RUNPATH would still find the build tree's libraries:
  // the installed programs must carry the relative one instead.
  const std::string sim = Output("readelf -d '" + bin_ + "/doortavo-sim'");
  EXPECT_NE(sim.find("[$ORIGIN/../lib/qelhost]"), std::string::npos) << sim;
  EXPECT_EQ(sim.find(QEL_BUILD_DIR), std::string::npos) << sim;
  // qelhost needs no private library, so it has no RUNPATH at all.
  const std::string runner = Output("readelf -d '" + bin_ + "/qelhost'");
  EXPECT_EQ(runner.find("RUNPATH"), std::string::npos) << runner;
  const std::string commands = Output("readelf -d '" + root_ + "/usr/lib/qelhost/libqelhost_commands.so'");
  EXPECT_NE(commands.find("[$ORIGIN]"), std::string::npos) << commands;
  EXPECT_EQ(commands.find(QEL_BUILD_DIR), std::string::npos) << commands;

  const qelhost::RunnerConfig config = qelhost::LoadConfig(root_ + "/etc/qelhost/qelhost.json");
  ASSERT_EQ(config.plugins, std::vector<std::string>{"doortavo.so"});
  EXPECT_EQ(qelhost::PluginPath(config.plugins[0], bin_), root_ + "/usr/lib/qelhost/plugins/doortavo.so");
}

// `qelhost events` is run by scripts over and over, and starting a process
// that maps the runner's libraries costs more than the query itself. The
// executable must leave them to the commands library it loads for the rest.
TEST_F(InstalledTree, TheExecutableNeedsNoneOfTheRunnersLibraries) {
  const std::string dynamic = Output("readelf -d '" + bin_ + "/qelhost'");
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  for (const char* library :
       {"libqelframework", "libqelstore", "libmosquitto", "libsystemd", "libgpiod", "libpcap", "libfmt", "libssl"}) {
    EXPECT_EQ(dynamic.find(std::string("[") + library), std::string::npos) << library << ":\n" << dynamic;
  }
  // And what it loads for the other subcommands is there.
  std::string out;
  EXPECT_EQ(RunToEnd({bin_ + "/qelhost", "--version"}, dir_ + "/version.err", out, 60000), 0)
      << ReadFile(dir_ + "/version.err");
  EXPECT_NE(out.find("qelhost "), std::string::npos) << out;
}

TEST_F(InstalledTree, RunnerLoadsTheInstalledPlugInByNameAndDrivesTheSimulator) {
  const std::string link = dir_ + "/ttyDOOR", sim_socket = dir_ + "/sim.sock", socket = dir_ + "/qelhost.sock";
  Subprocess sim({bin_ + "/doortavo-sim", "--address", "5", "--link", link, "--control", sim_socket},
                 dir_ + "/sim.log");
  std::string line;
  ASSERT_TRUE(sim.ReadLine(line, 60000)) << ReadFile(dir_ + "/sim.log");

  // The installed example, pointed at this test's folder and the pty.
  Json::Value config;
  std::string error;
  ASSERT_TRUE(qelhost::ParseJsonText(ReadFile(root_ + "/etc/qelhost/qelhost.json"), config, error)) << error;
  config["data_dir"] = dir_ + "/var";
  config["control_socket"] = socket;
  config["poll_interval_ms"] = 200;
  // Should a loaded machine make the door miss three replies, it is probed
  // again within a second rather than after the default half minute.
  config["offline_poll_interval_s"] = 1;
  config["ports"][0]["device"] = link;
  const std::string config_file = dir_ + "/site.json";
  std::ofstream(config_file) << CompactJson(config) << "\n";

  Subprocess runner({bin_ + "/qelhost", "run", "--config", config_file}, dir_ + "/runner.log");
  Json::Value status(Json::objectValue);
  status["cmd"] = "status";
  ASSERT_TRUE(WaitFor(
      [&] {
        try {
          return qelhost::ControlRequest(socket, status, 5000)["ok"].asBool();
        } catch (const std::exception&) {
          return false;
        }
      },
      60000))
      << ReadFile(dir_ + "/runner.log");

  ASSERT_NE(qelhost::ControlLine(sim_socket, "swipe 0 1234567", 5000).find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return CountRows(dir_ + "/var/QelDevice.db", "正常打卡") == 1; }, 60000))
      << ReadFile(dir_ + "/runner.log");

  runner.Signal(SIGTERM);
  int exit_status = -1;
  ASSERT_TRUE(runner.Wait(60000, exit_status));
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << ReadFile(dir_ + "/runner.log");
}

TEST_F(InstalledTree, DemoRunsTheInstalledPlugInAndSimulator) {
  std::string out;
  const int rc = RunToEnd({bin_ + "/qelhost", "demo", "--dir", dir_ + "/demo"}, dir_ + "/demo.log", out, 120000);
  EXPECT_EQ(rc, 0) << out << ReadFile(dir_ + "/demo.log");
  EXPECT_NE(out.find("runner started with " + root_ + "/usr/lib/qelhost/plugins/doortavo.so"), std::string::npos)
      << out;
  EXPECT_NE(out.find("demo complete: every step was seen"), std::string::npos) << out;
}

// The unit names the runner and the configuration where they were installed:
// under /usr (the package's prefix) the configuration in /etc and the unit
// where bookworm's systemd keeps packaged units, under any other prefix both
// inside it.
TEST(InstalledUnit, NamesTheRunnerAndConfigurationOfItsPrefix) {
  const struct {
    const char* prefix;
    const char* unit;
    const char* exec_start;
  } cases[] = {
      {"/usr", "lib/systemd/system", "ExecStart=/usr/bin/qelhost run --config /etc/qelhost/qelhost.json\n"},
      {"/usr/local", "usr/local/lib/systemd/system",
       "ExecStart=/usr/local/bin/qelhost run --config /usr/local/etc/qelhost/qelhost.json\n"},
      {"/opt/site", "opt/site/lib/systemd/system",
       "ExecStart=/opt/site/bin/qelhost run --config /opt/site/etc/qelhost/qelhost.json\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string root = tmp.path() + "/root";
    ASSERT_EQ(setenv("DESTDIR", root.c_str(), 1), 0);
    std::string out;
    const int rc = RunToEnd({CMAKE_COMMAND, "--install", QEL_BUILD_DIR, "--prefix", c.prefix},
                            tmp.path() + "/install.log", out, 120000);
    unsetenv("DESTDIR");
    ASSERT_EQ(rc, 0) << out << ReadFile(tmp.path() + "/install.log");
    const std::string unit = ReadFile(root + "/" + c.unit + "/qelhost.service");
    EXPECT_NE(unit.find(c.exec_start), std::string::npos) << c.prefix << ":\n" << unit;
    EXPECT_EQ(unit.find("@QEL_"), std::string::npos) << c.prefix << ":\n" << unit;
    EXPECT_TRUE(fs::is_regular_file(root + "/" + c.unit + "/qelhost.service.d/network.conf")) << c.prefix;
  }
}

}  // namespace
