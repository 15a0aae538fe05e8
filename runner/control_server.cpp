#include "runner/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host/compact_json.h"
#include "runner/json_text.h"
#include "runner/log.h"

namespace qelhost {
namespace {

using Clock = std::chrono::steady_clock;

Json::Value Error(const std::string& text) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  reply["error"] = text;
  return reply;
}

std::string ErrorLine(const std::string& text) { return CompactJson(Error(text)) + "\n"; }

// A last short line to a connection about to end. It never waits: when the
// client's buffer is full, it was not reading anyway.
void SendLastWord(int fd, const std::string& line) {
  while (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

// Ends a connection so that its client reads what was sent and then the
// end of the stream: closing a Unix socket with requests still unread makes
// the client's read fail (ECONNRESET) instead. After the shutdown nothing
// more can arrive, so the drain is short.
void EndConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  char chunk[4096];
  while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// One client's connection. Only the serving loop touches it; a request's
// thread gives its reply back through `reply`.
struct ControlConnection {
  int fd = -1;
  ControlPeer peer;
  std::string in;  // bytes received, not yet taken as requests
  // The line ends in `in` and the bytes after the last one, kept as bytes
  // arrive: a request line of many megabytes comes in thousands of reads,
  // and scanning all of `in` at each would take seconds.
  std::size_t newlines = 0;
  std::size_t tail = 0;
  std::string out;  // the reply the socket has not taken yet
  // Since when the connection waits on its client (its start, its last
  // answer, the last bytes of a reply that went out): the idle and send
  // timeouts run from here, and the oldest is closed for a newcomer.
  Clock::time_point waiting_since;
  std::thread worker;
  std::future<std::string> reply;  // valid while a request is with the handler
  bool eof = false;                // the client sends no more
  bool closing = false;            // ended once `out` has gone
  bool closed = false;

  bool Busy() const { return reply.valid(); }
  bool WantsInput() const {
    if (eof || closing || !out.empty()) return false;
    if (newlines >= ControlServer::kMaxQueuedRequests) return false;
    return tail <= ControlServer::kMaxRequestBytes;
  }
  Clock::time_point Deadline() const {
    return waiting_since + std::chrono::milliseconds(out.empty() ? ControlServer::kRequestLineTimeoutMs
                                                                 : ControlServer::kReplySendTimeoutMs);
  }
  void Close() {
    EndConnection(fd);
    fd = -1;
    closed = true;
  }
  // Hands the socket what it takes of `out` now; closes on a peer gone.
  void Flush(Clock::time_point now) {
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        Close();
        return;
      }
      out.erase(0, static_cast<std::size_t>(n));
      waiting_since = now;
    }
  }
  void Append(const char* bytes, std::size_t count) {
    in.append(bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
      if (bytes[i] == '\n') {
        ++newlines;
        tail = 0;
      } else {
        ++tail;
      }
    }
  }
  // The first line of `in`, taken out of it; false when there is no whole one.
  bool TakeLine(std::string& line) {
    if (newlines == 0) return false;
    const std::size_t newline = in.find('\n');
    line = in.substr(0, newline);
    in.erase(0, newline + 1);
    --newlines;
    return true;
  }
  void Receive() {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      Append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A last request without its newline still gets its answer.
      eof = true;
      if (!in.empty() && in.back() != '\n') Append("\n", 1);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      Close();
    }
  }
  void Refuse(const std::string& text, Clock::time_point now) {
    out += ErrorLine(text);
    closing = true;
    Flush(now);
  }
};

std::string TooLong() { return "request longer than " + std::to_string(ControlServer::kMaxRequestBytes) + " bytes"; }

}  // namespace

ControlPeer ControlPeer::Self() { return ControlPeer{::geteuid(), ::getpid()}; }

Json::Value AnswerLine(const ControlServer::Handler& handler, const std::string& line, const ControlPeer& peer) {
  Json::Value request;
  std::string error;
  if (!ParseJsonObject(line, request, error)) return Error("malformed request: " + error);
  try {
    return handler(request, peer);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start() {
  try {
    socket_.Listen(path_, 8, true);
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
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    socket_.Close();
    throw std::runtime_error("control socket: " + std::string(std::strerror(e)));
  }
  stopping_ = false;
  loop_ = std::thread([this] { Loop(); });
}

void ControlServer::Stop() {
  if (socket_.fd() < 0) return;
  stopping_ = true;
  Wake();
  if (loop_.joinable()) loop_.join();
  socket_.Close();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void ControlServer::Wake() {
  const char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void ControlServer::Loop() {
  std::list<ControlConnection> connections;
  std::vector<struct pollfd> fds;
  std::vector<ControlConnection*> polled;

  // The next request of a connection that has none with the handler and
  // no reply waiting to go out: in turn, on a thread of its own.
  auto take_request = [&](ControlConnection& c, Clock::time_point now) {
    while (!c.Busy() && !c.closing && !c.closed && c.out.empty()) {
      std::string line;
      if (!c.TakeLine(line)) {
        if (c.in.size() > kMaxRequestBytes) {
          c.Refuse(TooLong(), now);
        } else if (c.eof) {
          c.closing = true;
        }
        return;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (line.size() > kMaxRequestBytes) {
        c.Refuse(TooLong(), now);
        return;
      }
      std::packaged_task<std::string()> task([this, line = std::move(line), peer = c.peer] {
        return CompactJson(AnswerLine(handler_, line, peer)) + "\n";
      });
      c.reply = task.get_future();
      try {
        c.worker = std::thread([this, task = std::move(task)]() mutable {
          task();
          Wake();
        });
      } catch (const std::system_error& e) {
        c.reply = {};
        c.Refuse(std::string("cannot take the request: ") + e.what(), now);
      }
    }
  };

  // Everything a connection can do without waiting: collect its answer,
  // send, take the next request, end, or time out.
  auto advance = [&](ControlConnection& c, Clock::time_point now) {
    if (c.Busy()) {
      if (c.reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      c.worker.join();
      std::string reply = c.reply.get();
      if (c.closed) return;  // its client went while the handler worked
      c.out += reply;
      c.waiting_since = now;
    }
    if (c.closed) return;
    c.Flush(now);
    take_request(c, now);
    if (c.closed) return;
    if (c.closing && c.out.empty()) {
      c.Close();
    } else if (!c.Busy() && now >= c.Deadline()) {
      if (c.out.empty()) {
        SendLastWord(
            c.fd, ErrorLine("no whole request line within " + std::to_string(kRequestLineTimeoutMs) + " ms; closed"));
      }
      c.Close();
    }
  };

  auto accept_all = [&](Clock::time_point now) {
    for (;;) {
      const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      struct ucred cred;
      if (!OwnerSocket::PeerAllowed(fd, cred)) {
        LogAs(LogPriority::kWarning, "control socket: refused a connection from uid {} (pid {})", cred.uid, cred.pid);
        SendLastWord(fd, ErrorLine("permission denied"));
        EndConnection(fd);
        continue;
      }
      // A request whose client went still holds its place (and its
      // thread) until the handler is done with it.
      const auto open = std::count_if(connections.begin(), connections.end(),
                                      [](const ControlConnection& c) { return !c.closed || c.Busy(); });
      if (open >= kMaxConnections) {
        ControlConnection* oldest = nullptr;
        for (ControlConnection& c : connections) {
          if (!c.closed && !c.Busy() && (oldest == nullptr || c.waiting_since < oldest->waiting_since)) oldest = &c;
        }
        if (oldest == nullptr) {
          SendLastWord(fd, ErrorLine("too many connections"));
          EndConnection(fd);
          continue;
        }
        if (oldest->out.empty()) {
          SendLastWord(oldest->fd, ErrorLine("closed to make room for a new connection: every place was taken and "
                                             "this one had waited longest for its client"));
        }
        oldest->Close();
      }
      connections.emplace_back();
      connections.back().fd = fd;
      connections.back().peer = ControlPeer{cred.uid, cred.pid};
      connections.back().waiting_since = now;
    }
  };

  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({socket_.fd(), POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    const Clock::time_point before = Clock::now();
    int timeout = -1;
    for (ControlConnection& c : connections) {
      if (c.closed) continue;
      if (!c.Busy()) {
        const auto left =
            std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(c.Deadline() - before).count());
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      const short events = static_cast<short>((c.WantsInput() ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT));
      if (events != 0) {
        fds.push_back({c.fd, events, 0});
        polled.push_back(&c);
      }
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      LogAs(LogPriority::kWarning, "control socket: poll failed: {}", std::strerror(errno));
      break;
    }
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    if (r > 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        ControlConnection& c = *polled[i];
        const short revents = fds[i + 2].revents;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[i + 2].events & POLLIN) != 0) c.Receive();
        if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !c.closed) c.Flush(now);
      }
    }
    for (ControlConnection& c : connections) advance(c, now);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) accept_all(now);
    connections.remove_if([](const ControlConnection& c) { return c.closed && !c.Busy(); });
  }

  // Requests with the handler finish first; their clients are gone by then.
  for (ControlConnection& c : connections) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (ControlConnection& c : connections) {
    if (c.worker.joinable()) c.worker.join();
    if (c.fd >= 0) ::close(c.fd);
  }
}

}  // namespace qelhost
