// The serial port line, on a pseudo-terminal (the far end is the master).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/port_lock.h"
#include "host/tty_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
    slave = ptsname(master);
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Everything the line sent, waiting up to `ms` for `n` bytes.
  Bytes Receive(std::size_t n, int ms = 2000) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && Clock::now() < deadline) {
      struct pollfd pfd = {master, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      unsigned char buf[256];
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  void Send(const Bytes& bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  int master = -1;
  std::string slave;
};

long Millis(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(TtyLine, APseudoTerminalWorksWithoutParityAndPassesBytesInOrder) {
  Pty pty;
  TtyLine line(pty.slave, 9600);
  ASSERT_TRUE(line.Open());
  EXPECT_TRUE(line.Open());  // harmless when open
  EXPECT_TRUE(line.IsOpen());
  // The kernel clears PARENB on a pty: it is recognised, not refused.
  EXPECT_EQ(line.parity_support(), TtyLine::ParitySupport::kPseudo);

  const unsigned char address = 0x05;
  const Bytes frame = {0x09, 0xA7, 0x47, 0x45, 0x54, 0x49, 0x4E, 0x46, 0x00, 0xB0};
  ASSERT_TRUE(line.Write(&address, 1, PARITY_MARK));
  ASSERT_TRUE(line.Write(frame.data(), frame.size(), PARITY_SPACE));
  ASSERT_TRUE(line.Write(&address, 1, PARITY_MARK));
  Bytes expected = {0x05};
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.push_back(0x05);
  EXPECT_EQ(pty.Receive(expected.size()), expected);

  // Raw mode: no byte is translated on the way in either (CR, ^C, XOFF).
  pty.Send({0x0D, 0x03, 0x13, 0xFF});
  unsigned char buf[16];
  long n = line.Read(buf, sizeof buf, 1000);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x0D, 0x03, 0x13, 0xFF}));

  line.Close();
  EXPECT_FALSE(line.IsOpen());
  EXPECT_FALSE(line.Write(&address, 1, PARITY_MARK));
  EXPECT_EQ(line.Read(buf, sizeof buf, 10), -1);
}

TEST(TtyLine, ReadReturnsWhatHasArrivedAtOnceAndWaitsNoLongerThanItsTimeout) {
  Pty pty;
  TtyLine line(pty.slave, 9600);
  ASSERT_TRUE(line.Open());
  unsigned char buf[64];

  auto start = Clock::now();
  EXPECT_EQ(line.Read(buf, sizeof buf, 150), 0);
  EXPECT_GE(Millis(start), 140);

  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.Send({0x26, 0x26});
  });
  start = Clock::now();
  long n = line.Read(buf, sizeof buf, 5000);
  far.join();
  EXPECT_EQ(n, 2);
  EXPECT_LT(Millis(start), 2000);  // it did not sit out the timeout

  // Late bytes are thrown away, nothing else.
  pty.Send({0x01, 0x02, 0x03});
  // The kernel hands pty bytes on from a worker of its own, so they are
  // waited for rather than assumed there.
  std::size_t discarded = 0;
  EXPECT_TRUE(WaitUntil([&] { return (discarded += line.Discard()) >= 3; }));
  EXPECT_EQ(discarded, 3u);
  EXPECT_EQ(line.Read(buf, sizeof buf, 50), 0);
  EXPECT_EQ(line.Discard(), 0u);

  // The far end goes away (a simulator that stopped).
  pty.CloseMaster();
  EXPECT_EQ(line.Read(buf, sizeof buf, 500), -1);
}

TEST(TtyLine, PauseHoldsTheNextByteBackForAtLeastItsTime) {
  Pty pty;
  TtyLine line(pty.slave, 9600);
  ASSERT_TRUE(line.Open());
  const unsigned char b = 0;
  auto start = Clock::now();
  line.Write(&b, 1, PARITY_SPACE);
  line.Pause(120);
  line.Write(&b, 1, PARITY_SPACE);
  EXPECT_GE(Millis(start), 120);
  EXPECT_EQ(pty.Receive(2).size(), 2u);
}

TEST(TtyLine, PortsThatCannotBeUsedAreRefusedNamingTheDevice) {
  TempDir dir;
  { std::ofstream(dir.File("plain")) << "x"; }
  Pty pty;
  const struct {
    std::string path;
    int baud;
    std::string expected;
  } cases[] = {
      {dir.File("absent"), 9600, "cannot open serial port " + dir.File("absent")},
      {dir.File("plain"), 9600, dir.File("plain") + " is not a terminal"},
      {"/dev/null", 9600, "/dev/null is not a terminal"},
      {pty.slave, 12345, "unsupported speed 12345 baud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TtyLine line(c.path, c.baud);
    try {
      line.Open();
      ADD_FAILURE() << "opened";
    } catch (const TtyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(line.IsOpen());
  }
}

// One program per line: a second open of a claimed port is refused naming
// the device and the holder; closing the first frees it. (Root passes
// TIOCEXCL, so what is seen here as root is the flock.)
TEST(TtyLine, APortIsClaimedExclusivelyAndTheRefusalNamesTheHolder) {
  Pty pty;
  TtyLine first(pty.slave, 9600);
  first.Open();
  EXPECT_EQ(PortLockHolder(pty.slave).rfind("PID " + std::to_string(::getpid()) + " (", 0), 0u);
  TtyLine second(pty.slave, 9600);
  try {
    second.Open();
    ADD_FAILURE() << "opened twice";
  } catch (const TtyError& e) {
    EXPECT_NE(std::string(e.what()).find("serial port " + pty.slave + " is in use by another program (PID " +
                                         std::to_string(::getpid())),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_EQ(PortLockHolder(pty.slave), "");
  second.Open();
  EXPECT_TRUE(second.IsOpen());
}

// The exclusive flag belongs to the terminal, not to the descriptor: on a
// pty whose master stays open (the simulator's) it outlives the holder, and
// a runner killed with the line open (the watchdog's SIGABRT, a crash) never
// gives it back, so the restarted runner's open would fail (EBUSY for all
// but root). A pty is therefore claimed by the lock alone, which dies with
// its holder. Root passes the flag, so the flag itself is read, on a
// descriptor of its own.
TEST(TtyLine, AHolderKilledOnAPtyLeavesTheLineFree) {
  Pty pty;
  const auto exclusive = [&pty] {
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? 1 : -1;  // not root: the flag itself refuses
    int on = -1;
    const int asked = ::ioctl(fd, TIOCGEXCL, &on);
    const int error = errno;
    ::close(fd);
    errno = error;
    return asked == 0 ? on : -1;
  };
  const int before = exclusive();
  // qemu-user passes TIOCEXCL and TIOCNXCL on but does not know TIOCGEXCL.
  if (before == -1 && (errno == EINVAL || errno == ENOTTY || errno == ENOSYS)) {
    GTEST_SKIP() << "TIOCGEXCL is not answered here (an emulator?): " << std::strerror(errno);
  }
  ASSERT_EQ(before, 0);

  // A holder in a process of its own, claiming the line as the runner does,
  // then killed without a chance to close it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    try {
      ClaimPort(fd, pty.slave);
    } catch (...) {
      ::_exit(1);
    }
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not claim the line";
  ::close(ready[0]);
  // Held: refused by the lock, naming the holder; the flag is not set.
  TtyLine refused(pty.slave, 9600);
  try {
    refused.Open();
    ADD_FAILURE() << "opened a held line";
  } catch (const TtyError& e) {
    EXPECT_NE(std::string(e.what()).find("(PID " + std::to_string(holder)), std::string::npos) << e.what();
  }
  EXPECT_EQ(exclusive(), 0);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(exclusive(), 0) << "the killed holder left the pty exclusive";
  TtyLine next(pty.slave, 9600);
  EXPECT_TRUE(next.Open());
}

// The kernel drops PARENB on a pseudo-terminal just as a USB adapter without
// CMSPAR support does; judged as a real port, it must be refused.
TEST(TtyLine, APortThatDropsMarkAndSpaceParityIsRefusedNamingTheDevice) {
  Pty pty;
  TtyLine line(pty.slave, 9600, /*accept_pseudo_terminal=*/false);
  try {
    line.Open();
    ADD_FAILURE() << "opened";
  } catch (const TtyError& e) {
    EXPECT_NE(std::string(e.what()).find("serial port " + pty.slave + " does not keep mark/space parity"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(line.IsOpen());
  EXPECT_EQ(line.parity_support(), TtyLine::ParitySupport::kUnknown);
}

// The pty's line discipline marks like a real port's: with checking on, a
// literal FF arrives doubled, and the line hands it out once, unflagged,
// also when the marker is split over two reads.
TEST(TtyLine, CheckingParityTakesTheKernelsMarksOffReceivedBytes) {
  const struct {
    TtyLine::ParityCheck check;
    bool checking;
  } modes[] = {{TtyLine::ParityCheck::kOn, true},
               {TtyLine::ParityCheck::kOff, false},
               // a pty carries no parity: auto does not check there
               {TtyLine::ParityCheck::kAuto, false}};
  for (const auto& mode : modes) {
    Pty pty;
    TtyLine::Options options;
    options.parity_check = mode.check;
    TtyLine line(pty.slave, 9600, options);
    ASSERT_TRUE(line.Open());
    EXPECT_EQ(line.parity_stats().checking, mode.checking);
    pty.Send({0xFA, 0xFF, 0x26, 0xFF});
    Bytes got;
    unsigned char buf[8], errors[8];
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got.size() < 4 && Clock::now() < deadline) {
      const long n = line.ReadChecked(buf, errors, sizeof buf, 200);
      for (long i = 0; i < n; ++i) {
        got.push_back(buf[i]);
        EXPECT_EQ(errors[i], 0) << i;
      }
    }
    EXPECT_EQ(got, (Bytes{0xFA, 0xFF, 0x26, 0xFF})) << mode.checking;
    EXPECT_EQ(line.parity_stats().failed_bytes, 0u);
  }
}

// A pty has no RS-485 mode, like many USB adapters' drivers: asked for
// one, the port is refused with a message naming it.
TEST(TtyLine, AnRs485ModeTheDriverLacksIsRefusedNamingTheDevice) {
  Pty pty;
  TtyLine::Options options;
  options.rs485.enabled = true;
  std::vector<std::string> notices;
  options.notice = [&](const std::string& text) { notices.push_back(text); };
  TtyLine line(pty.slave, 9600, options);
  try {
    line.Open();
    ADD_FAILURE() << "opened";
  } catch (const TtyError& e) {
    EXPECT_NE(std::string(e.what()).find("serial port " + pty.slave + " has no kernel RS-485 mode (TIOCSRS485: "),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(line.IsOpen());
  EXPECT_TRUE(notices.empty());
}

TEST(TtyLine, SpeedTable) {
  unsigned int speed = 0;
  EXPECT_TRUE(TtyLine::SpeedFor(9600, speed));
  EXPECT_EQ(speed, static_cast<unsigned int>(B9600));
  EXPECT_TRUE(TtyLine::SpeedFor(115200, speed));
  EXPECT_EQ(speed, static_cast<unsigned int>(B115200));
  EXPECT_FALSE(TtyLine::SpeedFor(0, speed));
  EXPECT_FALSE(TtyLine::SpeedFor(9601, speed));
}

}  // namespace
