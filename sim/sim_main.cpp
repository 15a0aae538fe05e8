// doortavo-sim: a door controller on a pseudo-terminal, driven and inspected
// through a Unix control socket. One thread, one poll() loop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/local_clock.h"
#include "host/tracing_line.h"
#include "sim/control_commands.h"
#include "sim/controller_sim.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxClients = 16;
// A reply nobody read for this long was meant for a runner that went away;
// the next one must not read it as the answer to its own first request.
constexpr auto kStaleReply = std::chrono::seconds(2);

bool verbose = false;
const SteadyClock::time_point started = SteadyClock::now();

void Log(const std::string& text) {
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::fprintf(stderr, "doortavo-sim [%9.3f] %s\n", seconds, text.c_str());
}

void Trace(const std::string& text) {
  if (verbose) Log(text);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool closing = false;  // close once `out` is sent
};

class Server {
 public:
  Server(ControllerSim& sim, int gap_ms) : sim_(sim), gap_(std::chrono::milliseconds(gap_ms)) {}
  ~Server() { Cleanup(); }

  bool Setup(const std::string& link, const std::string& control) {
    return OpenPty() && MakeLink(link) && MakeControl(control) && MakeSignals();
  }
  const std::string& slave_name() const { return slave_name_; }
  int Run();

 private:
  bool OpenPty();
  bool MakeLink(const std::string& link);
  bool MakeControl(const std::string& control);
  bool MakeSignals();
  void Cleanup();
  void ReadLine();
  void WriteLine(const std::vector<unsigned char>& bytes);
  void Accept();
  void ReadClient(Client& c);
  void WriteClient(Client& c);
  void CheckQuiet();

  ControllerSim& sim_;
  const SteadyClock::duration gap_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never reads EIO between runners
  int listen_ = -1;
  int signal_fd_ = -1;
  std::string slave_name_;
  std::string link_;
  std::string control_;
  std::vector<Client> clients_;
  SteadyClock::time_point last_rx_ = SteadyClock::now();
  SteadyClock::time_point last_tx_ = SteadyClock::now();
  SteadyClock::time_point master_resume_ = SteadyClock::now();
  bool quit_ = false;
};

bool Server::OpenPty() {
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
  return true;
}

bool Server::MakeLink(const std::string& link) {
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

bool Server::MakeControl(const std::string& control) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (control.size() >= sizeof addr.sun_path) return Log("control path too long: " + control), false;
  std::memcpy(addr.sun_path, control.c_str(), control.size() + 1);
  struct stat st;
  if (lstat(control.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Log(control + " exists and is not a socket; not replacing it"), false;
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) return Log(control + " is in use by a running process"), false;
    unlink(control.c_str());
  }
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return Log(Errno("socket")), false;
  // The socket can open doors: it is born owner-only, never briefly open.
  const mode_t old_mask = umask(0177);
  const int bound = bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0) return Log(Errno("bind " + control)), false;
  control_ = control;
  if (listen(listen_, 8) != 0) return Log(Errno("listen")), false;
  return true;
}

bool Server::MakeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return Log(Errno("sigprocmask")), false;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) return Log(Errno("signalfd")), false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

void Server::Cleanup() {
  for (Client& c : clients_) close(c.fd);
  clients_.clear();
  if (!link_.empty()) {
    // Only our own link: a newer simulator may have taken the path over.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slave_name_) unlink(link_.c_str());
    link_.clear();
  }
  if (!control_.empty()) {
    unlink(control_.c_str());
    control_.clear();
  }
  for (int* fd : {&listen_, &signal_fd_, &slave_, &master_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Server::ReadLine() {
  unsigned char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    // EIO: no one holds the slave (ours is held, so only if it was lost).
    // Back off instead of spinning on a master that stays readable.
    if (errno != EIO) Log(Errno("read pty"));
    master_resume_ = SteadyClock::now() + std::chrono::milliseconds(100);
    return;
  }
  if (n == 0) return;
  last_rx_ = SteadyClock::now();
  const std::uint64_t before = sim_.ReceivedCount();
  const std::vector<unsigned char> reply = sim_.OnBytes(buf, static_cast<std::size_t>(n));
  Trace("<- " + TracingLine::Hex(buf, static_cast<std::size_t>(n)));
  const std::deque<std::string>& received = sim_.Received();
  const std::uint64_t fresh = std::min<std::uint64_t>(sim_.ReceivedCount() - before, received.size());
  for (std::size_t i = received.size() - static_cast<std::size_t>(fresh); i < received.size(); ++i) {
    Trace("   " + received[i]);
  }
  if (!reply.empty()) WriteLine(reply);
}

void Server::WriteLine(const std::vector<unsigned char>& bytes) {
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
  last_tx_ = SteadyClock::now();
  Trace("-> " + TracingLine::Hex(bytes.data(), done));
}

void Server::CheckQuiet() {
  const SteadyClock::time_point now = SteadyClock::now();
  if (sim_.HasPartial() && now - last_rx_ >= gap_) {
    Trace("quiet line: incomplete request dropped");
    sim_.OnIdle();
  }
  int unread = 0;
  if (now - last_tx_ >= kStaleReply && ioctl(slave_, FIONREAD, &unread) == 0 && unread > 0) {
    tcflush(slave_, TCIFLUSH);
    Log(std::to_string(unread) + " reply bytes nobody read were dropped");
  }
}

void Server::Accept() {
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool allowed =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == geteuid() || cred.uid == 0);
    if (!allowed || clients_.size() >= kMaxClients) {
      Log(allowed ? "control: too many clients" : "control: peer uid " + std::to_string(cred.uid) + " refused");
      const char* reply = allowed ? "{\"ok\":false,\"error\":\"busy\"}\n" : "{\"ok\":false,\"error\":\"refused\"}\n";
      (void)!send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    Client c;
    c.fd = fd;
    clients_.push_back(c);
  }
}

void Server::ReadClient(Client& c) {
  char buf[1024];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.closing = true;
    return;
  }
  c.in.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  while (!c.closing && (eol = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, eol);
    c.in.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Trace("control: " + line);
    c.out += HandleControlLine(sim_, line, &quit_) + "\n";
  }
  if (c.in.size() > kMaxLine) {
    c.out += "{\"ok\":false,\"error\":\"request line too long\"}\n";
    c.in.clear();
    c.closing = true;
  }
}

void Server::WriteClient(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      c.out.clear();
      c.closing = true;
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

int Server::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signal_fd_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    const bool master_on = SteadyClock::now() >= master_resume_;
    fds.push_back({master_on ? master_ : -1, POLLIN, 0});
    for (const Client& c : clients_) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    // Wake for the quiet-line checks: soon while a request is incomplete,
    // now and then otherwise.
    int timeout_ms = 500;
    if (sim_.HasPartial()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_rx_ + gap_ - SteadyClock::now());
      timeout_ms = static_cast<int>(std::max<long long>(1, std::min<long long>(timeout_ms, left.count() + 1)));
    }
    if (!master_on) timeout_ms = std::min(timeout_ms, 100);
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Log(Errno("poll"));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Trace(std::string("signal ") + strsignal(static_cast<int>(info.ssi_signo)) + ": exiting");
      }
      return 0;
    }
    if (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) ReadLine();
    CheckQuiet();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const short revents = fds[3 + i].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadClient(clients_[i]);
      WriteClient(clients_[i]);
    }
    if (fds[1].revents & POLLIN) Accept();
    if (quit_) {
      // Answer the quit request before leaving; a client that does not read
      // is not waited for.
      for (Client& c : clients_) {
        (void)!send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      return 0;
    }
    for (std::size_t i = clients_.size(); i-- > 0;) {
      if (clients_[i].closing && clients_[i].out.empty()) {
        close(clients_[i].fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A door access controller on a pseudo-terminal, for testing the doortavo plug-in."};
  int address = 0;
  std::string link;
  std::string control;
  int gap_ms = 500;
  std::string clock_text;
  app.add_option("--address", address, "bus address, 0 to 255")->required()->check(CLI::Range(0, 255));
  app.add_option("--link", link, "symbolic link to create to the pty's slave device")->required();
  app.add_option("--control", control, "Unix socket for control requests")->required();
  app.add_option("--gap-ms", gap_ms, "quiet time after which an incomplete request is dropped")
      ->check(CLI::Range(10, 60000));
  app.add_option("--clock", clock_text, "controller clock at start, \"YYYY-MM-DD HH:MM:SS\" (default: local time)");
  app.add_flag("--verbose", verbose, "log every byte received and sent, and every request, to stderr");
  CLI11_PARSE(app, argc, argv);

  boost::posix_time::ptime clock_start = LocalClock::NowSecond();
  if (!clock_text.empty()) {
    try {
      clock_start = boost::posix_time::time_from_string(clock_text);
    } catch (const std::exception&) {
      clock_start = boost::posix_time::ptime();
    }
    if (clock_start.is_special()) {
      std::fprintf(stderr, "doortavo-sim: --clock: not a time: %s\n", clock_text.c_str());
      return 2;
    }
  }

  ControllerSim sim(static_cast<unsigned char>(address), clock_start);
  Server server(sim, gap_ms);
  if (!server.Setup(link, control)) return 2;
  std::printf("doortavo-sim: address %d on %s (%s)\n", address, server.slave_name().c_str(), link.c_str());
  std::fflush(stdout);
  return server.Run();
}
