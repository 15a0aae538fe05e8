/*
 * Drives a serial port through termios so that bytes go out with a chosen parity and received ones
 * can be checked for theirs. Open claims the port, tests that mark and space parity stick, then
 * sets up checking and RS-485. ReadChecked decodes the kernel's parity markers and, in automatic
 * mode, passes the counts to JudgeUnit, which may switch checking off. The methods ending in
 * Locked expect the caller to hold mutex_. Waiting for input happens without that lock, so a write
 * can go out meanwhile.
 */
#include "host/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/port_lock.h"

namespace {

// Cleared and compared as a group, so that no bit of an earlier parity lingers in a new one.
constexpr tcflag_t kParityBits = PARENB | CMSPAR | PARODD;

// With CMSPAR the parity bit is fixed and PARODD picks its value: set for mark (1), clear for
// space (0). Without CMSPAR, PARODD chooses between odd and even.
tcflag_t ParityFlags(EnumParity parity) {
  switch (parity) {
    case PARITY_ODD:
      return PARENB | PARODD;
    case PARITY_EVEN:
      return PARENB;
    case PARITY_MARK:
      return PARENB | CMSPAR | PARODD;
    case PARITY_SPACE:
      return PARENB | CMSPAR;
    case PARITY_NONE:
      break;
  }
  return 0;
}

// Reads errno, so it has to run before another call can change it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// UNIX98 pseudo-terminal slaves have the majors 136 to 143; the legacy BSD
// slaves major 3.
bool IsPseudoTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

}  // namespace

TtyLine::TtyLine(std::string path, int baud, bool accept_pseudo_terminal)
    : TtyLine(std::move(path), baud, Options{}, accept_pseudo_terminal) {}

TtyLine::TtyLine(std::string path, int baud, Options options, bool accept_pseudo_terminal)
    : path_(std::move(path)),
      baud_(baud),
      accept_pseudo_terminal_(accept_pseudo_terminal),
      options_(std::move(options)) {}

TtyLine::~TtyLine() { Close(); }

// `speed` is left untouched for a rate outside the table, such as 14400, so the result must be
// checked first.
bool TtyLine::SpeedFor(int baud, unsigned int& speed) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& entry : kSpeeds) {
    if (entry.baud == baud) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

bool TtyLine::Open() {
  std::string rs485_report;
  std::unique_lock<std::mutex> lock(mutex_);
  if (fd_ >= 0) return true;

  unsigned int speed = 0;
  if (!SpeedFor(baud_, speed)) {
    throw TtyError("serial port " + path_ + ": unsupported speed " + std::to_string(baud_) + " baud");
  }
  // Non-blocking for the open itself: a port without carrier must not hang
  // it. Reads wait in poll(), so the descriptor goes back to blocking.
  int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) {
    // Another program claimed it with TIOCEXCL.
    throw TtyError(PortInUse(path_));
  }
  if (fd < 0) throw TtyError(Errno("cannot open serial port", path_));
  // Stored before the checks, so that CloseLocked in the catch block finds the descriptor
  // whichever step throws.
  fd_ = fd;
  try {
    if (!isatty(fd)) throw TtyError("serial port " + path_ + " is not a terminal device");
    ClaimPort(fd, path_);
    claimed_ = true;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw TtyError(Errno("cannot configure", path_));

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) throw TtyError(Errno("cannot read the settings of", path_));
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | CSTOPB | CRTSCTS | kParityBits);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter after the open
    // either; CREAD enables the receiver.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // Parity checking of received bytes is switched on below, once it is
    // known whether the port can do it.
    tio.c_iflag &= ~(INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY);
    // A read returns as soon as one byte is there and has no timer of its own; the time limit
    // comes from poll() in ReadChecked.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) throw TtyError(Errno("cannot configure", path_));

    // tcsetattr succeeds when any part of a change was applied, so each
    // parity is set and read back on its own.
    bool kept = true;
    // A driver that drops CMSPAR reads back as plain odd or even parity and fails the comparison.
    // The loop ends on space, so parity_ is then PARITY_SPACE and a first Write with that parity
    // changes nothing.
    for (EnumParity parity : {PARITY_MARK, PARITY_SPACE}) {
      if (!ApplyParityLocked(parity, TCSANOW)) throw TtyError(Errno("cannot set the parity of", path_));
      struct termios back;
      if (tcgetattr(fd, &back) != 0) throw TtyError(Errno("cannot read the settings of", path_));
      if ((back.c_cflag & kParityBits) != ParityFlags(parity) || (back.c_cflag & CSIZE) != CS8) kept = false;
    }
    if (kept) {
      support_ = ParitySupport::kFull;
    } else if (accept_pseudo_terminal_ && IsPseudoTerminal(fd)) {
      // The kernel clears PARENB on a pseudo-terminal; bytes go through as
      // they are, which is what a simulated controller expects.
      support_ = ParitySupport::kPseudo;
    } else {
      throw TtyError("serial port " + path_ +
                     " does not keep mark/space parity (its driver dropped CMSPAR); the door controllers' bus "
                     "needs an adapter that supports it");
    }
    const bool check = options_.parity_check == ParityCheck::kOn ||
                       (options_.parity_check == ParityCheck::kAuto && support_ == ParitySupport::kFull);
    if (!SetCheckingLocked(check)) throw TtyError(Errno("cannot set the parity check of", path_));
    if (options_.rs485.enabled) rs485_report = ApplyRs485(fd, path_, options_.rs485);
    // Bytes queued so far may have arrived under other settings, so both queues are emptied and
    // the decoder starts without a half-read marker.
    tcflush(fd, TCIOFLUSH);
    decoder_.Reset();
  } catch (...) {
    CloseLocked();
    throw;
  }
  // The notice callback runs without the lock, so it can call parity_stats() or the like; mutex_
  // is not recursive and would deadlock.
  lock.unlock();
  if (!rs485_report.empty()) Notice(path_ + ": " + rs485_report);
  return true;
}

bool TtyLine::SetCheckingLocked(bool on) {
  struct termios tio;
  if (tcgetattr(fd_, &tio) != 0) return false;
  // A failed byte arrives marked (FF 00 byte), a literal FF doubled; never
  // dropped (IGNPAR) nor cut to 7 bits (ISTRIP).
  if (on) {
    tio.c_iflag = (tio.c_iflag & ~(IGNPAR | ISTRIP)) | INPCK | PARMRK;
  } else {
    tio.c_iflag &= ~(INPCK | PARMRK | IGNPAR | ISTRIP);
  }
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
  // Recorded only once the flags are set, because ReadChecked relies on it to tell marked input
  // from plain bytes.
  stats_.checking = on;
  return true;
}

void TtyLine::Notice(const std::string& text) const {
  if (options_.notice) options_.notice(text);
}

// `when` is the tcsetattr action: TCSANOW from Open, TCSADRAIN from Write. parity_ changes only on
// success, so after a failure the next Write with this parity tries again.
bool TtyLine::ApplyParityLocked(EnumParity parity, int when) {
  struct termios tio;
  if (tcgetattr(fd_, &tio) != 0) return false;
  tio.c_cflag = (tio.c_cflag & ~kParityBits) | ParityFlags(parity);
  if (tcsetattr(fd_, when, &tio) != 0) return false;
  parity_ = parity;
  return true;
}

void TtyLine::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void TtyLine::CloseLocked() {
  // Makes a repeated close harmless, such as the destructor's after an explicit Close.
  if (fd_ < 0) return;
  // Works on the descriptor, so it has to come before the close.
  if (claimed_) ReleasePort(fd_);
  claimed_ = false;
  ::close(fd_);
  fd_ = -1;
  parity_ = PARITY_NONE;
}

bool TtyLine::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

TtyLine::ParitySupport TtyLine::parity_support() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // CloseLocked leaves support_ alone, so the finding can still be read after a close.
  return support_;
}

TtyLine::ParityStats TtyLine::parity_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// The parity stays set afterwards. termios has one parity setting for both directions, so replies
// are checked against the parity last written.
bool TtyLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  // TCSADRAIN waits until the queued bytes have left with the old parity.
  if (parity != parity_ && !ApplyParityLocked(parity, TCSADRAIN)) return false;
  std::size_t done = 0;
  // write() may take only part of the data: if it accepts 3 of 5 bytes, the next round sends 2
  // from offset 3.
  while (done < len) {
    ssize_t n = ::write(fd_, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TtyLine::Pause(int ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
      while (tcdrain(fd_) != 0 && errno == EINTR) {
      }
    }
  }
  // Sleeps after the lock is released, so other calls are not held up for the whole pause.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long TtyLine::Read(unsigned char* buf, std::size_t cap, int timeout_ms) {
  // The flags are thrown away, but failed bytes still count in the statistics and towards
  // JudgeUnit's decision.
  std::vector<unsigned char> errors(cap);
  return ReadChecked(buf, errors.data(), cap, timeout_ms);
}

long TtyLine::ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_;
  }
  if (fd < 0) return -1;
  using Clock = std::chrono::steady_clock;
  // One deadline covers all rounds: with a timeout of 100 ms and only the start of a marker after
  // 30 ms, the next poll waits about 70 ms. A negative timeout counts as 0.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd pfd = {fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, left < 0 ? 0 : static_cast<int>(left));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if ((pfd.revents & POLLIN) == 0) return -1;  // hang-up or error only
    ssize_t n;
    do {
      n = ::read(fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    if (n == 0) return -1;

    std::size_t produced = 0, failed = 0;
    bool judge = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stats_.checking) {
        std::memset(errors, 0, static_cast<std::size_t>(n));
        return static_cast<long>(n);
      }
      // Decoded in place: markers only ever shorten the stream.
      produced = decoder_.Decode(buf, static_cast<std::size_t>(n), buf, errors);
      // Each flag is 1 or 0, so the sum is the number of failed bytes.
      for (std::size_t i = 0; i < produced; ++i) failed += errors[i];
      if (failed > 0) {
        stats_.failed_bytes += failed;
        ++stats_.failed_units;
      }
      judge = options_.parity_check == ParityCheck::kAuto;
    }
    // Only a marker's first bytes came: the rest follows at once.
    if (produced == 0) continue;
    // Called after the block above has released the lock, since JudgeUnit takes it again.
    if (judge) JudgeUnit(produced, failed);
    return static_cast<long>(produced);
  }
}

void TtyLine::JudgeUnit(std::size_t bytes, std::size_t failed) {
  std::uint64_t units = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock was free since the decoding, so the port may have been closed meanwhile; changing
    // the settings needs an open descriptor.
    if (guard_.Unit(bytes, failed) != ParityGuard::Verdict::kTurnOff || fd_ < 0) return;
    if (!SetCheckingLocked(false)) return;
    // Input is no longer marked from here on, so a half-read marker must not be carried over.
    decoder_.Reset();
    ++stats_.auto_turned_off;
    units = stats_.failed_units;
  }
  Notice(path_ + ": parity check turned off: every byte of the first " + std::to_string(units) +
         " replies failed it, so the controllers answer with another parity than space; set the port's "
         "\"parity_check\" to \"on\" or \"off\" to decide it yourself");
}

std::size_t TtyLine::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return 0;
  int pending = 0;
  // Counted before the flush, which does not tell how much it dropped. These are raw queued bytes:
  // with checking on, one failed byte counts as 3 because of its marker.
  if (ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) return 0;
  tcflush(fd_, TCIFLUSH);
  decoder_.Reset();
  return static_cast<std::size_t>(pending);
}
