#include "runner/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "runner/json_text.h"
#include "runner/log.h"
#include "runner/socket_send.h"

namespace qelhost {
namespace {

Json::Value Error(const std::string& text) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  reply["error"] = text;
  return reply;
}

}  // namespace

Json::Value AnswerLine(const ControlServer::Handler& handler, const std::string& line) {
  Json::Value request;
  std::string error;
  if (!ParseJsonObject(line, request, error)) return Error("malformed request: " + error);
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start() {
  try {
    socket_.Listen(path_, 8, false);
  } catch (const OwnerSocketError& e) {
    switch (e.reason()) {
      case OwnerSocketError::Reason::kBadPath:
        throw std::runtime_error("control socket path '" + path_ + "' is empty or longer than " +
                                 std::to_string(OwnerSocket::kMaxPathBytes) + " bytes");
      case OwnerSocketError::Reason::kForeignFile:
        throw std::runtime_error("control socket " + path_ + " exists and is not a socket");
      case OwnerSocketError::Reason::kInUse:
        throw std::runtime_error("control socket " + path_ + " is in use by another runner");
      case OwnerSocketError::Reason::kSocket:
        throw std::runtime_error("control socket: " + std::string(std::strerror(e.error_number())));
      case OwnerSocketError::Reason::kBind:
      case OwnerSocketError::Reason::kListen:
        break;
    }
    throw std::runtime_error("control socket " + path_ + ": " + std::strerror(e.error_number()));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    const int e = errno;
    socket_.Close();
    errno = e;
    throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
  }
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ControlServer::Stop() {
  if (socket_.fd() < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  socket_.Close();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void ControlServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        // Wakes a connection waiting for its client; one busy in the handler
        // finishes its request first.
        if (all) ::shutdown((*it)->fd, SHUT_RDWR);
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
    ::close(connection->fd);
  }
}

void ControlServer::AcceptLoop() {
  for (;;) {
    struct pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) {
      LogAs(LogPriority::kWarning, "control socket: poll failed: {}", std::strerror(errno));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    Reap(false);
    if (r <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Every send on it gives up after this: a peer that does not read
    // cannot hold a thread (or this loop) for ever.
    const struct timeval send_timeout = {kReplySendTimeoutMs / 1000, (kReplySendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      SendAll(fd, CompactJson(Error("too many connections")) + "\n");
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void ControlServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  struct ucred cred;
  if (!OwnerSocket::PeerAllowed(fd, cred)) {
    LogAs(LogPriority::kWarning, "control socket: refused a connection from uid {} (pid {})", cred.uid, cred.pid);
    SendAll(fd, CompactJson(Error("permission denied")) + "\n");
    ::shutdown(fd, SHUT_RDWR);
    connection->done = true;
    return;
  }

  std::string buffer;
  auto answer = [&](const std::string& line) { return SendAll(fd, CompactJson(AnswerLine(handler_, line)) + "\n"); };

  using Clock = std::chrono::steady_clock;
  const auto line_time = std::chrono::milliseconds(kRequestLineTimeoutMs);
  Clock::time_point deadline = Clock::now() + line_time;
  bool open = true;
  while (open) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      SendAll(fd, CompactJson(
                      Error("no whole request line within " + std::to_string(kRequestLineTimeoutMs) + " ms; closed")) +
                      "\n");
      break;
    }
    if (r < 0) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last request without its newline still gets its answer.
      if (n == 0 && !buffer.empty() && buffer.find_first_not_of(" \t\r") != std::string::npos) answer(buffer);
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while (open && (newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (line.size() > kMaxRequestBytes) {
        SendAll(fd, CompactJson(Error("request longer than " + std::to_string(kMaxRequestBytes) + " bytes")) + "\n");
        open = false;
        break;
      }
      open = answer(line);
      deadline = Clock::now() + line_time;
    }
    if (open && buffer.size() > kMaxRequestBytes) {
      SendAll(fd, CompactJson(Error("request longer than " + std::to_string(kMaxRequestBytes) + " bytes")) + "\n");
      open = false;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->done = true;
}

}  // namespace qelhost
