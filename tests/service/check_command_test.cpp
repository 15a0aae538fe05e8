// `qelhost check`: one line per finding and the exit code, run as the
// operator runs it, with the real plug-in and the simulator's pty.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs the built programs as child processes and judges them by exit code and text. RunProgram
// gathers a child's standard output until it ends and returns it with the code as an Outcome;
// Qelhost and CheckConfig narrow that to one program and one subcommand. The Check tests first
// have the bench write a configuration, then alter it through Variant or change the files in the
// data folder, and several compare `check` with `run` on the same input. The last test needs no
// bench and covers version, help and wrong arguments.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A code of -1 means that no normal exit was seen. No test expects it, so a child ended by a
// signal fails the comparison.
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
  // The low seven bits of -1 are 127, which WIFEXITED does not take for an exit, so a status that
  // was never filled in gives the code -1 and not a false 0.
  int status = -1;
  // Output is gathered on each round of the wait, and the 30 seconds bound the loop when a program
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!child.Wait(50, status) && std::chrono::steady_clock::now() < deadline) outcome.out += child.DrainOutput();
  // Picks up what was written between the last round and the exit. A child that the first Wait
  // already finds finished has all its output read here.
  outcome.out += child.DrainOutput();
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Outcome Qelhost(const std::vector<std::string>& args, const std::string& stderr_file) {
  return RunProgram(QELHOST_EXE, args, stderr_file);
}

// Variant starts from the file that the bench wrote, so a test has to call WriteConfig before it.
class Check : public BenchFixture {
 protected:
  // Standard error goes to a file of its own, so the tests' comparisons on `out` see standard
  // output alone.
  Outcome CheckConfig(const std::string& config) { return Qelhost({"check", "--config", config}, dir_ + "/check.log"); }

  // The bench's configuration with `from` replaced by `to`.
  std::string Variant(const std::string& name, const std::string& from, const std::string& to) {
    std::ifstream in(bench_->config_file());
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    // The match is on the raw text, not on parsed JSON: `from` must be spelled just as the bench
    // writes it, without added spaces, and only its first occurrence is replaced.
    const std::size_t at = config.find(from);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a string. The test for npos below then keeps replace from throwing.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) config.replace(at, from.size(), to);
    const std::string file = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before a
    // child process is given the path.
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
  // The whole output is compared, so the wording and order of all five lines are fixed. Two of
  // them are warnings, and the code is still 0.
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
  // The first check printed this warning about the same port. Its absence here shows that the port
  // was not looked at while the runner holds it.
  EXPECT_EQ(running.out.find("pseudo-terminal"), std::string::npos) << running.out;
}

TEST_F(Check, EachFaultIsAnErrorLineAndExitCodeOne) {
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);  // no simulator: the port is missing
  // Nothing has made the data folder yet, and an ofstream does not create the folders above its
  // file.
  std::filesystem::create_directories(bench_->data_dir());
  // SQLite recognises a database by the fixed bytes at the start of the file, so this text is
  // refused once the header is read, not when the file is opened.
  std::ofstream(db()) << "not a database, only text long enough to fill a header page's first bytes";

  const Outcome faults = CheckConfig(bench_->config_file());
  // The database error alone makes this 1, since the missing port is only a warning.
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
  // Both errors come from one run: the check goes on after the failed plug-in, and then finds
  // nobody who makes the device's type.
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
  // Both fragments carry their trailing comma, so replacing one with an empty string removes the
  // key and still leaves valid JSON.
  const std::string data_dir = "\"data_dir\":\"" + bench_->data_dir() + "\",";
  const std::string socket = "\"control_socket\":\"" + bench_->runner_socket() + "\",";
  // A plain file, used below where a folder is needed: as data_dir itself and as the parent of the
  // control socket.
  std::ofstream(dir_ + "/a-file") << "x";
  // Code 2 marks a value that is wrong in the configuration itself, such as doorId 300, which does
  // not fit in 8 bits (at most 255). Code 1 marks a well-formed value that this machine cannot
  // serve, such as a data_dir of /proc. The GPIO case has no key to replace, so it puts data_dir
  // back and adds its own key after it.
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
      {"no address", ",\"doorId\":5", "", "appSetting.doorId: missing; expected the controller's bus address", 2},
      {"socket under a file", socket, "\"control_socket\":\"" + dir_ + "/a-file/q.sock\",",
       "control_socket: " + dir_ + "/a-file/q.sock: " + dir_ + "/a-file is not a folder", 1},
      {"GPIO chip that is not there", data_dir,
       data_dir + "\"gpio_inputs\":[{\"channel\":0,\"chip\":\"gpiochip-none\",\"line\":1}],",
       "gpio_inputs[0].chip: cannot open GPIO chip gpiochip-none", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each variant is made from the bench's untouched file, so the changes of one case do not
    // carry over into the next.
    const std::string file = Variant("variant.json", c.from, c.to);
    const Outcome checked = CheckConfig(file);
    EXPECT_EQ(checked.code, c.code) << checked.out;
    EXPECT_NE(checked.out.find(c.expected), std::string::npos) << checked.out;
    // The time limit lets `run` end by itself should it accept the settings, so a wrong acceptance
    // shows as a different code.
    const Outcome run = Qelhost({"run", "--config", file, "--for", "0.5"}, dir_ + "/run.log");
    EXPECT_EQ(run.code, c.code);
    const std::string log = ReadFile(dir_ + "/run.log");
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
  }
}

// Whoever else can write data_dir can put their own database in place of
// the runner's and read and edit every swipe saved into it: the folder and
// each file the runner opens there must be its user's and writable by no
// one else. `check` and `run` refuse the same cases with the same line
// (exit code 1, as for any unusable data_dir), naming the path, what is
// wrong and the fix; a file only others may read is fine.
TEST_F(Check, ADataDirThatIsNotTheRunnersOwnIsRefusedByCheckAndRun) {
  namespace fs = std::filesystem;
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  const std::string data = bench_->data_dir();
  const auto make = [](const std::string& path, unsigned mode) {
    // The braces matter: with parentheses this would declare a variable named path instead of
    // creating the file. The mode is set afterwards with chmod because the umask cuts the mode at
    // creation; under 022 a new file gets 0644, not 0666.
    std::ofstream{path};
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto mode_of = [&data] {
    struct stat st;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A missing
    // folder gives 0, which none of the modes used here equals.
    return ::stat(data.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Each `put` spoils one thing and leaves the rest acceptable, so the expected line can have only
  // that cause. Giving a file to user 65534 takes root rights, which the cases with another owner
  // therefore need.
  const struct {
    const char* name;
    std::function<void()> put;  // data_dir is there, 0750, empty
    std::string expected;       // empty: both accept it
    bool socket_inside = false;
  } cases[] = {
      {"data_dir 0777", [&] { ::chmod(data.c_str(), 0777); },
       "data_dir must be the runner's own and writable by no one else: " + data +
           " is writable by others (mode 0777); fix: chmod 0750 " + data},
      {"data_dir 0770", [&] { ::chmod(data.c_str(), 0770); },
       data + " is writable by its group (mode 0770); fix: chmod 0750 " + data},
      {"data_dir another user's", [&] { ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0); }, data + " belongs to "},
      {"database another user's",
       [&] {
         // The mode is an accepted one, so the owner is the only thing left to refuse.
         make(data + "/QelDevice.db", 0640);
         ASSERT_EQ(::chown((data + "/QelDevice.db").c_str(), 65534, 65534), 0);
       },
       "a file in data_dir must be the runner's own and writable by no one else: " + data +
           "/QelDevice.db belongs to "},
      {"database 0666", [&] { make(data + "/QelDevice.db", 0666); },
       data + "/QelDevice.db is writable by others (mode 0666); fix: chmod 0640 " + data + "/QelDevice.db"},
      {"WAL 0660", [&] { make(data + "/QelDevice.db-wal", 0660); },
       data + "/QelDevice.db-wal is writable by its group (mode 0660)"},
      {"dangling link at the database", [&] { fs::create_symlink(dir_ + "/elsewhere.db", data + "/QelDevice.db"); },
       data + "/QelDevice.db is a symbolic link"},
      {"cache 0666", [&] { make(data + "/qelhost.cache", 0666); }, data + "/qelhost.cache is writable by others"},
      {"acknowledged id another user's",
       [&] {
         make(data + "/uplink.acked", 0640);
         ASSERT_EQ(::chown((data + "/uplink.acked").c_str(), 65534, 65534), 0);
       },
       data + "/uplink.acked belongs to "},
      {"socket folder inside, 0777",
       [&] {
         fs::create_directory(data + "/run");
         ::chmod((data + "/run").c_str(), 0777);
       },
       "the control socket's folder in data_dir must be the runner's own and writable by no one else: " + data +
           "/run is writable by others (mode 0777)",
       true},
      {"files others may read", [&] { make(data + "/QelDevice.db", 0644); }, ""},
      {"data_dir 0755, socket folder inside 0750",
       [&] {
         ::chmod(data.c_str(), 0755);
         fs::create_directory(data + "/run");
         ::chmod((data + "/run").c_str(), 0750);
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, including files that `run` created when it accepted
    // the folder.
    fs::remove_all(data);
    fs::create_directory(data);
    // create_directory follows the umask, which under 022 gives 0755, so the starting mode is set
    // outright.
    ASSERT_EQ(::chmod(data.c_str(), 0750), 0);
    c.put();
    // Taken after `put`, so the comparison below shows whether either program repaired the folder:
    // one left at 0777 must still be 0777 after both have refused it.
    const unsigned mode = mode_of();
    const std::string config = c.socket_inside
                                   ? Variant("socket.json", "\"control_socket\":\"" + bench_->runner_socket() + "\"",
                                             "\"control_socket\":\"" + data + "/run/qelhost.sock\"")
                                   : bench_->config_file();
    const Outcome checked = CheckConfig(config);
    const Outcome run = Qelhost({"run", "--config", config, "--for", "0.5"}, dir_ + "/run.log");
    const std::string log = ReadFile(dir_ + "/run.log");
    // Here `check` must not fail on the empty folder or the harmless modes, and `run` must work
    // for its whole time and exit with 0.
    if (c.expected.empty()) {
      EXPECT_EQ(checked.code, 0) << checked.out;
      EXPECT_EQ(run.code, 0) << log;
      continue;
    }
    EXPECT_EQ(checked.code, 1) << checked.out;
    // The leading newline requires the error to begin a line and to follow at least one other
    // finding. The search for the expected text starts from there, so a match in an earlier line
    // does not count.
    const std::size_t line = checked.out.find("\nerror: ");
    EXPECT_NE(line, std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(c.expected, line), std::string::npos) << checked.out;
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_EQ(mode_of(), mode) << "the folder was changed";
    // Opening a dangling link with permission to create makes its target, so the missing file
    // shows that neither program went through the link. In the other cases nothing could have made
    // it.
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere.db")) << "a link was followed";
  }
}

TEST_F(Check, ADatabaseWithoutTheTableIsAWarningAndIsLeftAsItWas) {
  bench_->StartSimulator(DOORTAVO_SIM_EXE, false);
  bench_->WriteConfig(DOORTAVO_SO, 200, 0);
  std::filesystem::create_directories(bench_->data_dir());
  // With parentheses this would declare a function named db. The braces create an empty file,
  // which SQLite takes as an empty database.
  std::ofstream{db()};
  SqlFile(db()).Exec("CREATE TABLE other (x)");
  const Outcome outcome = CheckConfig(bench_->config_file());
  EXPECT_EQ(outcome.code, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("warning: event database " + db() + " has no event table yet"), std::string::npos)
      << outcome.out;
  SqlFile after(db());
  // sqlite_master lists indexes as well as tables, so a single name means that the check added
  // neither.
  EXPECT_EQ(after.Scalar("SELECT group_concat(name) FROM sqlite_master"), "other");
}

TEST_F(Check, AConfigurationThatCannotBeUsedExitsTwo) {
  // Only the misspelt key may be reported, although the plug-in list is empty and other keys are
  // absent: the loop below accepts a single line.
  std::ofstream(dir_ + "/bad.json") << R"({"data_dir": "var", "plugins": [], "portz": []})";
  const struct {
    const char* name;
    std::string config;
    std::string line;
  } cases[] = {
      {"missing", dir_ + "/absent.json", "error: " + dir_ + "/absent.json: cannot be read\n"},
      {"unknown key", dir_ + "/bad.json",
       "error: " + dir_ + "/bad.json: portz: unknown key; the keys here are \"data_dir\", \"control_socket\", "},
  };
  // One line each, which begins so.
  for (const auto& c : cases) {
    const Outcome outcome = CheckConfig(c.config);
    EXPECT_EQ(outcome.code, 2) << c.name;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(outcome.out.rfind(c.line, 0), 0u) << c.name << ": " << outcome.out;
    // The first newline must be the last character, which means exactly one line. Empty output
    // would pass here, as both sides become npos, but it has already failed the prefix test.
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << c.name << ": " << outcome.out;
  }
  // Wrong arguments count as such too.
  EXPECT_EQ(Qelhost({"check"}, dir_ + "/check.log").code, 2);
}

TEST(OperatorCommands, VersionAndHelpNameTheExitCodes) {
  // mkdtemp writes the folder's real name over the X characters, so this must be a writable array,
  // and from then on it holds the path that is removed at the end.
  char pattern[] = "/tmp/qelhost-help-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/err.log";
  const Outcome version = Qelhost({"--version"}, log);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("qelhost ") + QEL_PROJECT_VERSION + "\n");
  for (const char* command : {"run", "check", "events", "audit", "ctl", "cards", "door", "remote", "sim", "demo"}) {
    const Outcome help = Qelhost({command, "--help"}, log);
    EXPECT_EQ(help.code, 0) << command;
    EXPECT_NE(help.out.find("Exit codes: 0 "), std::string::npos) << command << ":\n" << help.out;
  }
  // An unknown subcommand is named, with the list.
  const Outcome bogus = Qelhost({"bogus"}, log);
  EXPECT_EQ(bogus.code, 2);
  // The message goes to standard error, so it is looked for in the log file and not in the
  // outcome's text.
  EXPECT_NE(
      ReadText(log).find(
          "qelhost: unknown subcommand 'bogus'; the subcommands are: run, check, events, audit, ctl, cards, door, "
          "remote, sim, demo"),
      std::string::npos)
      << ReadText(log);

  // The simulator speaks the same codes: 0, 2 for wrong arguments (not the
  // parser's own 105 or 106), and has a version.
  const struct {
    // The empty list runs the simulator without its required arguments. In the last case the other
    // options are given, and the address 300 is what has to be refused.
    std::vector<std::string> args;
    int code;
  } sim_cases[] = {{{"--version"}, 0},
                   {{"--help"}, 0},
                   {{}, 2},
                   {{"--bogus"}, 2},
                   {{"--address", "300", "--link", "x", "--control", "y"}, 2}};
  for (const auto& c : sim_cases) {
    const Outcome sim = RunProgram(DOORTAVO_SIM_EXE, c.args, log);
    // An empty list has no first element to print, hence the test before args[0] here and below.
    EXPECT_EQ(sim.code, c.code) << (c.args.empty() ? "" : c.args[0]);
    if (!c.args.empty() && c.args[0] == "--version") {
      EXPECT_EQ(sim.out, std::string("doortavo-sim ") + QEL_PROJECT_VERSION + "\n");
    }
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
