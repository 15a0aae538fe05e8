#include "sim/pty_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/tracing_line.h"
#include "sim/sim_log.h"

namespace {

// A reply nobody read for this long was meant for a runner that went away;
// the next one must not read it as the answer to its own first request.
constexpr auto kStaleReply = std::chrono::seconds(2);
// How long the master is left alone after it reported an error.
constexpr auto kMasterBackoff = std::chrono::milliseconds(100);

}  // namespace

PtyLink::~PtyLink() {
  if (!link_.empty()) {
    // Only our own link: a newer simulator may have taken the path over.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slave_name_) unlink(link_.c_str());
  }
  for (int fd : {slave_, master_}) {
    if (fd >= 0) close(fd);
  }
}

bool PtyLink::Open(const std::string& link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return Log(Errno("posix_openpt")), false;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return Log(Errno("grantpt/unlockpt")), false;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return Log(Errno("ptsname_r")), false;
  slave_name_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) return Log(Errno("open " + slave_name_)), false;
  termios tio;
  if (tcgetattr(slave_, &tio) != 0) return Log(Errno("tcgetattr")), false;
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(slave_, TCSANOW, &tio) != 0) return Log(Errno("tcsetattr")), false;
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return Log(Errno("fcntl")), false;

  struct stat st;
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    Log(link + " exists and is not a symbolic link; not replacing it");
    return false;
  }
  // A new link under a temporary name, renamed over the stale one, so the
  // path never points nowhere while a runner may be opening it.
  const std::string temp = link + ".tmp." + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(slave_name_.c_str(), temp.c_str()) != 0) return Log(Errno("symlink " + temp)), false;
  if (rename(temp.c_str(), link.c_str()) != 0) {
    Log(Errno("rename " + temp + " to " + link));
    unlink(temp.c_str());
    return false;
  }
  link_ = link;
  return true;
}

int PtyLink::PollFd() const { return Clock::now() >= master_resume_ ? master_ : -1; }

int PtyLink::PollTimeoutMs(int longest) const {
  // Soon while a request is incomplete, so the quiet gap is kept closely.
  int timeout_ms = longest;
  if (bus_.HasPartial()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_rx_ + gap_ - Clock::now());
    timeout_ms = static_cast<int>(std::max<long long>(1, std::min<long long>(timeout_ms, left.count() + 1)));
  }
  if (PollFd() < 0) {
    timeout_ms = std::min(
        timeout_ms, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kMasterBackoff).count()));
  }
  return timeout_ms;
}

void PtyLink::OnReadable() {
  unsigned char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    // EIO: no one holds the slave (ours is held, so only if it was lost).
    // Back off instead of spinning on a master that stays readable.
    if (errno != EIO) Log(Errno("read pty"));
    master_resume_ = Clock::now() + kMasterBackoff;
    return;
  }
  if (n == 0) return;
  last_rx_ = Clock::now();
  std::vector<std::uint64_t> before;
  for (const ControllerSim& core : bus_.cores()) before.push_back(core.ReceivedCount());
  const std::vector<unsigned char> reply = bus_.OnBytes(buf, static_cast<std::size_t>(n));
  Trace("<- " + TracingLine::Hex(buf, static_cast<std::size_t>(n)));
  const bool several = bus_.cores().size() > 1;
  for (std::size_t c = 0; c < bus_.cores().size(); ++c) {
    const ControllerSim& core = bus_.cores()[c];
    const std::deque<std::string>& received = core.Received();
    const std::uint64_t fresh = std::min<std::uint64_t>(core.ReceivedCount() - before[c], received.size());
    const std::string who = several ? "@" + std::to_string(core.address()) + " " : std::string();
    for (std::size_t i = received.size() - static_cast<std::size_t>(fresh); i < received.size(); ++i) {
      Trace("   " + who + received[i]);
    }
  }
  if (!reply.empty()) Write(reply);
}

void PtyLink::Write(const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The slave's input queue is full: no runner is reading.
      Log(Errno("write pty") + "; " + std::to_string(bytes.size() - done) + " bytes dropped");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  last_tx_ = Clock::now();
  Trace("-> " + TracingLine::Hex(bytes.data(), done));
}

void PtyLink::OnQuiet() {
  const Clock::time_point now = Clock::now();
  if (bus_.HasPartial() && now - last_rx_ >= gap_) {
    Trace("quiet line: incomplete request dropped");
    bus_.OnIdle();
  }
  int unread = 0;
  if (now - last_tx_ >= kStaleReply && ioctl(slave_, FIONREAD, &unread) == 0 && unread > 0) {
    tcflush(slave_, TCIFLUSH);
    Log(std::to_string(unread) + " reply bytes nobody read were dropped");
  }
}
