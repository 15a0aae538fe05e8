// doortavo-sim as a process: its pty, link, control socket and shutdown.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/tracing_line.h"
#include "sim/controller_sim.h"
#include "tests/support/door_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until `done` says the bytes so far are enough or the time is up.
template <typename Done>
std::string ReadUntil(int fd, Done done, int timeout_ms = 5000) {
  std::string got;
  // The deadline is fixed once, so bytes that trickle in cannot stretch the wait. On timeout, end
  // of file or error the caller gets whatever arrived, possibly nothing, and its own comparison
  // shows the shortfall.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(got)) {
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs the simulator as a child that inherits the test's working directory, so "tty" and
// "ctl.sock" name the same files for both. Declare it after the TempDir, so that it is destroyed,
// and the child ended, first.
class SimProcess {
 public:
  // Returns once the child has printed a whole line, has closed its stdout, or 5 seconds have
  // passed. The tests open the link and socket right after this, with no further waiting.
  explicit SimProcess(std::vector<std::string> extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {DOORTAVO_SIM_EXE, "--address", "5", "--link", "tty", "--control", "ctl.sock"};
    // Extras follow the fixed arguments, so "--address 6,7" adds to address 5 and "--address 5"
    // repeats it.
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process; Wait then reports 127.
      _exit(127);
    }
    // The parent must drop its write end: otherwise a child that dies before printing would give
    // no end of file, and the read below would last its full 5 seconds.
    close(out[1]);
    stdout_ = out[0];
    ready_line_ = ReadUntil(stdout_, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  }
  ~SimProcess() {
    // A reaped pid may already belong to another process, so it must not be signalled. SIGKILL
    // gives the child no chance to clean up, so tests of its shutdown go through Wait.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  const std::string& ready_line() const { return ready_line_; }

  // Exit code after `signal` (0 = none sent), or -1 when it did not end in time.
  int Wait(int signal = 0) {
    if (signal) kill(pid_, signal);
    // 500 tries 10 ms apart make about 5 seconds. A child still running after that is left to the
    // destructor.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal maps to 128 plus its number, for example 137 for SIGKILL (9). An
        // expected 0 after SIGTERM therefore proves the child handled it and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_ = -1;
  std::string ready_line_;
};

// The runner's end of the line: the slave in raw mode.
int OpenLine(const std::string& path) {
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios tio;
  tcgetattr(fd, &tio);
  // Without raw mode the terminal would hold input back until a newline, echo it, and translate or
  // act on some byte values; a one-byte reply such as 00 would never be delivered.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// Writes the bytes and reads until `expect` bytes came back; their hex.
std::string Exchange(int fd, const std::string& hex, std::size_t expect, int timeout_ms = 2000) {
  const std::vector<unsigned char> bytes = Hex(hex);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "write failed";
  // Reading stops at the expected count, but surplus bytes that arrive in the same read are kept
  // and make the comparison fail.
  const std::string got = ReadUntil(
      fd, [expect](const std::string& s) { return s.size() >= expect; }, timeout_ms);
  return TracingLine::Hex(reinterpret_cast<const unsigned char*>(got.data()), got.size());
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The connection stays open, so several requests can follow one another on it. A reply without its
// newline is returned as it stands after the timeout.
std::string Ask(int fd, const std::string& line) {
  const std::string request = line + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write failed";
  std::string reply = ReadUntil(fd, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// lstat looks at the link itself: a link left behind after its pty has gone still counts as
// existing, where stat would report it missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(SimExecutable, ServesThePtyAndTheControlSocketAndCleansUpOnSigterm) {
  TempDir dir;
  SimProcess sim({"--clock", "2024-03-05 14:07:09"});
  // readlink adds no terminator; the zeroed buffer and the size less one supply it.
  char target[256] = {};
  ASSERT_GT(readlink("tty", target, sizeof target - 1), 0) << sim.ready_line();
  EXPECT_EQ(sim.ready_line(), "doortavo-sim: address 5 on " + std::string(target) + " (tty)\n");
  struct stat st;
  ASSERT_EQ(stat("ctl.sock", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int line = OpenLine("tty");
  ASSERT_GE(line, 0);
  const int control = Connect("ctl.sock");
  ASSERT_GE(control, 0);
  EXPECT_EQ(Exchange(line, "05 00", 1), "00");
  EXPECT_EQ(Ask(control, "swipe 0 1234567 14:07"), "{\"ok\":true,\"stored\":1}");
  EXPECT_EQ(Exchange(line, "06 00 05 00", 1), "02") << "only its own address is answered";
  EXPECT_EQ(Exchange(line, "05 09 A7 47 45 54 49 4E 46 00 B0 00 00 26", 7), "26 26 06 06 00 01 00");
  EXPECT_EQ(Exchange(line, "26 FA", 6), "FA FA FA 18 03 05");
  // The card ID 1234567 is 0x12D687, and 0E 07 is 14:07. The header before it carried the --clock
  // date, 18 03 05 for 2024-03-05.
  EXPECT_EQ(Exchange(line, "26 FA", 6), "00 12 D6 87 0E 07");
  // Silence is the expected result, so the whole timeout is spent; hence 200 ms. The state request
  // below shows that the byte still released the record.
  EXPECT_EQ(Exchange(line, "26", 1, 200), "") << "the last acknowledgement gets no answer";
  const std::string state = Ask(control, "state");
  EXPECT_NE(state.find("\"stored\":0"), std::string::npos) << state;
  EXPECT_NE(state.find("\"received\":[\"POLL\",\"POLL\",\"GETINF\",\"ACK\",\"ACK\",\"ACK\"]"), std::string::npos)
      << state;
  EXPECT_EQ(Ask(control, "nonsense"), "{\"ok\":false,\"error\":\"unknown request: nonsense\"}");
  close(control);
  close(line);

  EXPECT_EQ(sim.Wait(SIGTERM), 0);
  EXPECT_FALSE(Exists("tty"));
  EXPECT_FALSE(Exists("ctl.sock"));
}

TEST(SimExecutable, ServesSeveralAddressesOnOneLine) {
  TempDir dir;
  SimProcess sim({"--address", "6,7"});  // after the rig's --address 5
  ASSERT_TRUE(Exists("tty")) << sim.ready_line();
  EXPECT_EQ(sim.ready_line().rfind("doortavo-sim: address 5,6,7 on ", 0), 0u) << sim.ready_line();
  const int line = OpenLine("tty");
  ASSERT_GE(line, 0);
  const int control = Connect("ctl.sock");
  ASSERT_GE(control, 0);
  EXPECT_EQ(Ask(control, "address 7 swipe 0 1234567 14:07"), "{\"ok\":true,\"stored\":1}");
  EXPECT_EQ(Exchange(line, "06 00", 1), "00");
  // Nobody serves address 8, so its poll is passed over. The 02 comes from controller 7, which
  // alone holds the swipe; 5 and 6 still answer 00.
  EXPECT_EQ(Exchange(line, "08 00 07 00", 1), "02");
  EXPECT_EQ(Exchange(line, "05 00", 1), "00");
  EXPECT_EQ(Ask(control, "address 9 state"), "{\"ok\":false,\"error\":\"no controller at address 9 on this line\"}");
  close(control);
  close(line);
  EXPECT_EQ(sim.Wait(SIGTERM), 0);
}

TEST(SimExecutable, RefusesAnAddressGivenTwice) {
  TempDir dir;
  SimProcess sim({"--address", "5"});
  // No signal is sent: the child must end by itself, with exit code 2.
  EXPECT_EQ(sim.Wait(), 2);
}

TEST(SimExecutable, KeepsServingAcrossRunnersAndDropsAnIncompleteRequestOnAQuietLine) {
  TempDir dir;
  SimProcess sim({"--gap-ms", "50"});
  ASSERT_TRUE(Exists("tty")) << sim.ready_line();
  int line = OpenLine("tty");
  ASSERT_GE(line, 0);
  EXPECT_EQ(Exchange(line, "05 00", 1), "00");
  close(line);
  // Nobody holds the line for a while; a new runner then opens it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  line = OpenLine("tty");
  ASSERT_GE(line, 0);
  // A deletion frame whose block never comes, then quiet, then a poll.
  const std::vector<unsigned char> frame = Hex("05 09 A9 44 45 4C 4C 53 54 00 AF");
  ASSERT_EQ(write(line, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // Well beyond the 50 ms gap, so the frame is dropped first. Otherwise the poll's two bytes would
  // be taken as the start of the missing block and go unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Exchange(line, "05 00", 1), "00");
  close(line);

  const int control = Connect("ctl.sock");
  ASSERT_GE(control, 0);
  const std::string state = Ask(control, "state");
  EXPECT_NE(state.find("\"received\":[\"POLL\",\"DELLST without data\",\"POLL\"]"), std::string::npos) << state;
  EXPECT_EQ(Ask(control, "quit"), "{\"ok\":true}");
  close(control);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(Exists("tty"));
  EXPECT_FALSE(Exists("ctl.sock"));
}

TEST(SimExecutable, ReplacesStaleLinkAndSocketButNeverAForeignFile) {
  {
    TempDir dir;
    ASSERT_EQ(symlink("/dev/pts/does-not-exist", "tty"), 0);
    {
      // A socket file left behind by a simulator that was killed.
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, "ctl.sock");
      // Closing a bound socket does not remove its file, which is what leaves the stale entry
      // here.
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
    }
    SimProcess sim;
    char target[256] = {};
    ASSERT_GT(readlink("tty", target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
    EXPECT_NE(std::string(target), "/dev/pts/does-not-exist");
    const int control = Connect("ctl.sock");
    EXPECT_GE(control, 0);
    if (control >= 0) close(control);
    // SIGINT must give the same orderly exit as SIGTERM in the first test.
    EXPECT_EQ(sim.Wait(SIGINT), 0);
  }
  {
    TempDir dir;
    std::ofstream("tty") << "not a link";
    SimProcess sim;
    // A regular file at the link's path is refused with exit code 2; its content must survive, and
    // no control socket may be left behind.
    EXPECT_EQ(sim.Wait(), 2);
    std::ifstream in("tty");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a link");
    EXPECT_FALSE(Exists("ctl.sock"));
  }
}
