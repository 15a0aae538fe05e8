/*
 * Serves request lines from several clients inside a poll loop. AddPollFds lists the descriptors
 * and Serve takes the results: Read collects bytes in a client's `in` and appends replies to its
 * `out`, and Write drains `out`. A finished or failed client is only marked closing; Serve removes
 * it at the end, once its output is gone. After a quit request the clients stay open so that
 * FlushWithoutWaiting can still send the answer.
 */
#include "sim/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/control_commands.h"
#include "sim/sim_log.h"

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxClients = 16;
constexpr int kBacklog = 8;

}  // namespace

ControlSocket::~ControlSocket() {
  for (Client& c : clients_) close(c.fd);
}

bool ControlSocket::Listen(const std::string& path) {
  try {
    socket_.Listen(path, kBacklog, true);
  } catch (const OwnerSocketError& e) {
    // Cleanup while the exception travelled may have changed errno, so it is set again from the
    // number the exception carries.
    errno = e.error_number();
    switch (e.reason()) {
      case OwnerSocketError::Reason::kBadPath:
        Log("control path too long: " + path);
        break;
      case OwnerSocketError::Reason::kForeignFile:
        Log(path + " exists and is not a socket; not replacing it");
        break;
      case OwnerSocketError::Reason::kInUse:
        Log(path + " is in use by a running process");
        break;
      case OwnerSocketError::Reason::kSocket:
        Log(Errno("socket"));
        break;
      case OwnerSocketError::Reason::kBind:
        Log(Errno("bind " + path));
        break;
      case OwnerSocketError::Reason::kListen:
        Log(Errno("listen"));
        break;
    }
    return false;
  }
  return true;
}

void ControlSocket::AddPollFds(std::vector<pollfd>& fds) const {
  fds.push_back({socket_.fd(), POLLIN, 0});
  for (const Client& c : clients_) {
    // POLLOUT is asked for only with output pending; an idle socket is nearly always writable, and
    // poll would return at once every time.
    fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
  }
}

void ControlSocket::Serve(const pollfd* fds) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // Entries match clients by index, so clients_ must not change between AddPollFds and this
    // loop. That is why accepting and erasing come after it.
    const short revents = fds[1 + i].revents;
    if (revents & (POLLIN | POLLHUP | POLLERR)) Read(clients_[i]);
    // Tried without waiting for POLLOUT, so a reply just made by Read can leave in the same round.
    Write(clients_[i]);
  }
  if (fds[0].revents & POLLIN) Accept();
  if (quit_) return;  // the loop answers quit and leaves
  // Going backwards, an erase shifts only clients already visited.
  for (std::size_t i = clients_.size(); i-- > 0;) {
    if (clients_[i].closing && clients_[i].out.empty()) {
      close(clients_[i].fd);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void ControlSocket::FlushWithoutWaiting() {
  for (Client& c : clients_) {
    (void)!send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void ControlSocket::Accept() {
  for (;;) {
    // One POLLIN may stand for several waiting connections, so this repeats until accept4 fails.
    const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred;
    const bool allowed = OwnerSocket::PeerAllowed(fd, cred);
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

void ControlSocket::Read(Client& c) {
  char buf[1024];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // Zero is the peer's end of stream. An unfinished line in `in` is then never answered, but
  // replies already in `out` are still sent before closing.
  if (n <= 0) {
    c.closing = true;
    return;
  }
  c.in.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  // One recv may bring several lines or part of one: "state\nsta" answers the first and keeps
  // "sta" for the next read.
  while (!c.closing && (eol = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, eol);
    c.in.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Trace("control: " + line);
    c.out += HandleBusControlLine(bus_, line, &quit_) + "\n";
  }
  // Complete lines are already taken out, so this measures an unfinished one and bounds what a
  // client without newlines can pile up.
  if (c.in.size() > kMaxLine) {
    c.out += "{\"ok\":false,\"error\":\"request line too long\"}\n";
    c.in.clear();
    c.closing = true;
  }
}

void ControlSocket::Write(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      // Output that can no longer be delivered is dropped, because Serve closes a client only when
      // `out` is empty.
      c.out.clear();
      c.closing = true;
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}
