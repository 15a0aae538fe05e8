// `qelhost check`: one line per finding and the exit code, run as the
// operator runs it, with the real plug-in and the simulator's pty.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/sim_bench.h"
#include "demo/subprocess.h"
#include "tests/service/bench_fixture.h"
#include "tests/support/sql_file.h"

namespace {

using qelhost::Subprocess;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int code = -1;
  std::string out;
};

// `program ARGS`: its exit code and standard output.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& stderr_file) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess child(argv, stderr_file);
  Outcome outcome;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!child.Wait(50, status) && std::chrono::steady_clock::now() < deadline) outcome.out += child.DrainOutput();
  outcome.out += child.DrainOutput();
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Outcome Qelhost(const std::vector<std::string>& args, const std::string& stderr_file) {
  return RunProgram(QELHOST_EXE, args, stderr_file);
}

class Check : public BenchFixture {
 protected:
  Outcome CheckConfig(const std::string& config) { return Qelhost({"check", "--config", config}, dir_ + "/check.log"); }

  // The bench's configuration with `from` replaced by `to`.
  std::string Variant(const std::string& name, const std::string& from, const std::string& to) {
    std::ifstream in(bench_->config_file());
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::size_t at = config.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) config.replace(at, from.size(), to);
    const std::string file = dir_ + "/" + name;
    std::ofstream(file) << config;
    return file;
  }

  std::string db() const { return bench_->data_dir() + "/QelDevice.db"; }
};

TEST_F(Check, AGoodConfigurationPassesWithOneLinePerFinding) {
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  const Outcome before = CheckConfig(bench_->config_file());
  EXPECT_EQ(before.code, 0) << before.out;
  EXPECT_EQ(before.out,
            "ok: configuration " + bench_->config_file() + ": 1 port(s), 1 device(s)\n" + "ok: plug-in " + DOORTAVO_SO +
                " loaded\n" + "ok: device 17 (doortavo) on " + bench_->link() + ", 9600 baud\n" + "warning: " +
                bench_->link() + " is a pseudo-terminal, which ignores parity: mark and space cannot be checked\n" +
                "warning: event database " + db() + " does not exist yet; the runner creates it at start\n");
  EXPECT_FALSE(std::filesystem::exists(bench_->data_dir())) << "the check creates nothing";

  // With a runner on it: the ports are left alone, the database has its table.
  runner_ = bench_->StartRunner(QELHOST_EXE, {});
  const Outcome running = CheckConfig(bench_->config_file());
  EXPECT_EQ(running.code, 0) << running.out;
  EXPECT_NE(running.out.find("warning: a runner answers on " + bench_->runner_socket() + "; its ports were not opened"),
            std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("ok: event database " + db() + " has its table and takes writes\n"), std::string::npos)
      << running.out;
  EXPECT_EQ(running.out.find("pseudo-terminal"), std::string::npos) << running.out;
}

TEST_F(Check, EachFaultIsAnErrorLineAndExitCodeOne) {
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);  // no simulator: the port is missing
  std::filesystem::create_directories(bench_->data_dir());
  std::ofstream(db()) << "not a database, only text long enough to fill a header page's first bytes";

  const Outcome faults = CheckConfig(bench_->config_file());
  EXPECT_EQ(faults.code, 1);
  // A missing adapter is what `run` takes it for: a warning, the port keeps trying.
  EXPECT_NE(faults.out.find("warning: " + bench_->link() + " is not there (adapter unplugged?)"), std::string::npos)
      << faults.out;
  EXPECT_NE(faults.out.find("error: event database " + db() + ": "), std::string::npos) << faults.out;
  EXPECT_NE(faults.out.find("file is not a database"), std::string::npos) << faults.out;

  // A plug-in that does not load is a configuration fault, exit code 2, as for `run`.
  const Outcome plugin = CheckConfig(Variant("plugin.json", DOORTAVO_SO, dir_ + "/absent.so"));
  EXPECT_EQ(plugin.code, 2);
  EXPECT_NE(plugin.out.find("error: " + dir_ + "/plugin.json: plugins[0]: cannot load plug-in " + dir_ + "/absent.so"),
            std::string::npos)
      << plugin.out;
  EXPECT_NE(plugin.out.find("error: " + dir_ +
                            "/plugin.json: ports[0].devices[0].type: no loaded plug-in makes \"doortavo\""),
            std::string::npos)
      << plugin.out;
}

// One validation path: what `check` refuses, `run` refuses with the same
// text and the same exit code, and the reverse.
TEST_F(Check, CheckAndRunRefuseTheSameSettingsWithTheSameCode) {
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  const std::string data_dir = "\"data_dir\":\"" + bench_->data_dir() + "\",";
  std::ofstream(dir_ + "/a-file") << "x";
  const struct {
    const char* name;
    std::string from, to;
    std::string expected;
    int code;
  } cases[] = {
      {"address past 8 bits", "\"doorId\":5", "\"doorId\":300",
       "appSetting.doorId: expected the controller's bus address", 2},
      {"address as text", "\"doorId\":5", "\"doorId\":\"five\"", "appSetting.doorId: expected", 2},
      {"input 0", "\"diId\":1", "\"diId\":0", "appSetting.diId: expected the door contact's input", 2},
      {"input not on the unit", "\"diId\":1", "\"diId\":9", "appSetting.diId: input 9 is not one of", 2},
      {"no data_dir", data_dir, "", "data_dir: missing", 2},
      {"data_dir /proc", data_dir, "\"data_dir\":\"/proc\",", "data_dir /proc does not take new files", 1},
      {"data_dir a file", data_dir, "\"data_dir\":\"" + dir_ + "/a-file\",", "is not a folder", 1},
      {"type nobody makes", "\"type\":\"doortavo\"", "\"type\":\"doortavi\"", "no loaded plug-in makes", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Variant("variant.json", c.from, c.to);
    const Outcome checked = CheckConfig(file);
    EXPECT_EQ(checked.code, c.code) << checked.out;
    EXPECT_NE(checked.out.find(c.expected), std::string::npos) << checked.out;
    const Outcome run = Qelhost({"run", "--config", file, "--for", "0.5"}, dir_ + "/run.log");
    EXPECT_EQ(run.code, c.code);
    const std::string log = ReadFile(dir_ + "/run.log");
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
  }
}

TEST_F(Check, ADatabaseWithoutTheTableIsAWarningAndIsLeftAsItWas) {
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  std::filesystem::create_directories(bench_->data_dir());
  std::ofstream{db()};
  SqlFile(db()).Exec("CREATE TABLE other (x)");
  const Outcome outcome = CheckConfig(bench_->config_file());
  EXPECT_EQ(outcome.code, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("warning: event database " + db() + " has no event table yet"), std::string::npos)
      << outcome.out;
  SqlFile after(db());
  EXPECT_EQ(after.Scalar("SELECT group_concat(name) FROM sqlite_master"), "other");
}

TEST_F(Check, AConfigurationThatCannotBeUsedExitsTwo) {
  std::ofstream(dir_ + "/bad.json") << R"({"data_dir": "var", "plugins": [], "portz": []})";
  const struct {
    const char* name;
    std::string config;
    std::string line;
  } cases[] = {
      {"missing", dir_ + "/absent.json", "error: " + dir_ + "/absent.json: cannot be read\n"},
      {"unknown key", dir_ + "/bad.json", "error: " + dir_ + "/bad.json: portz: unknown key\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = CheckConfig(c.config);
    EXPECT_EQ(outcome.code, 2) << c.name;
    EXPECT_EQ(outcome.out, c.line) << c.name;
  }
  // Wrong arguments count as such too.
  EXPECT_EQ(Qelhost({"check"}, dir_ + "/check.log").code, 2);
}

TEST(OperatorCommands, VersionAndHelpNameTheExitCodes) {
  char pattern[] = "/tmp/qelhost-help-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/err.log";
  const Outcome version = Qelhost({"--version"}, log);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "qelhost 1.0.0\n");
  for (const char* command : {"run", "check", "events", "ctl", "sim", "demo"}) {
    const Outcome help = Qelhost({command, "--help"}, log);
    EXPECT_EQ(help.code, 0) << command;
    EXPECT_NE(help.out.find("Exit codes: 0 "), std::string::npos) << command << ":\n" << help.out;
  }
  // An unknown subcommand is named, with the list.
  const Outcome bogus = Qelhost({"bogus"}, log);
  EXPECT_EQ(bogus.code, 2);
  EXPECT_NE(ReadText(log).find(
                "qelhost: unknown subcommand 'bogus'; the subcommands are: run, check, events, ctl, sim, demo"),
            std::string::npos)
      << ReadText(log);

  // The simulator speaks the same codes: 0, 2 for wrong arguments (not the
  // parser's own 105 or 106), and has a version.
  const struct {
    std::vector<std::string> args;
    int code;
  } sim_cases[] = {{{"--version"}, 0},
                   {{"--help"}, 0},
                   {{}, 2},
                   {{"--bogus"}, 2},
                   {{"--address", "300", "--link", "x", "--control", "y"}, 2}};
  for (const auto& c : sim_cases) {
    const Outcome sim = RunProgram(DOORTAVO_SIM_EXE, c.args, log);
    EXPECT_EQ(sim.code, c.code) << (c.args.empty() ? "" : c.args[0]);
    if (!c.args.empty() && c.args[0] == "--version") {
      EXPECT_EQ(sim.out, "doortavo-sim 1.0.0\n");
    }
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
