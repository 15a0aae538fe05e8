/*
 * Binds a datagram socket at the given path and reads notifications from it one by one, setting
 * status lines aside. ReceiveUntil is built on Receive, and both work to a fixed deadline on the
 * steady clock, so messages passed over on the way use up the wait without extending it. The path
 * is unlinked before binding, since bind fails on a name that exists, and again on destruction.
 */
#include "tests/service/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The comparison is strict because the path is copied with its terminating null, one byte more
  // than its size.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("cannot make a socket at " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string NotifySocket::Receive(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Rounded up so that a remainder of 0.4 ms still polls for 1 ms; rounded down it would be 0
    // and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::string();
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::string();
    std::string message(buf, static_cast<std::size_t>(n));
    if (message.rfind("STATUS=", 0) != 0) return message;
    last_status_ = message;
  }
}

std::vector<std::string> NotifySocket::ReceiveUntil(const std::string& wanted, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return got;
    std::string message = Receive(static_cast<int>(left));
    // Empty does not end the loop by itself: the deadline check above decides.
    if (message.empty()) continue;
    got.push_back(message);
    if (message == wanted) return got;
  }
}
