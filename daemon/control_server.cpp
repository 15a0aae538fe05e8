/*
 * Answers JSON requests, one per line, on a Unix stream socket, and holds the client side that
 * sends them. Start binds the socket and launches an acceptor thread, which gives each accepted
 * connection a thread of its own in Serve. Serve passes each parsed request to the handler and
 * marks the connection done at its end; Reap then joins the thread and closes the descriptor.
 * mutex_ guards the connection list and the stopping flag, and a pipe wakes the acceptor when Stop
 * is called. ControlRequest is the JSON wrapper around ControlLine, which opens a new connection
 * for each call.
 */
#include "daemon/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include "daemon/json_text.h"
#include "daemon/log.h"

namespace qelhost {
namespace {

// The path must leave room for its terminating NUL: with the 108-byte sun_path of Linux, 107 bytes
// is the longest accepted.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("control socket path '" + path + "' is empty or longer than " +
                             std::to_string(sizeof addr.sun_path - 1) + " bytes");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// send may take only part of the data, so this loops until all of it is handed over. MSG_NOSIGNAL
// turns a client that has gone away into a false return instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Json::Value Error(const std::string& text) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  reply["error"] = text;
  return reply;
}

// Valid JSON that is not an object, such as [1], is refused as well, so callers can look up
// members by name.
bool ParseObject(const std::string& text, Json::Value& out, std::string& error) {
  if (!ParseJsonText(text, out, error)) return false;
  if (!out.isObject()) {
    error = "expected a JSON object";
    return false;
  }
  return true;
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool ControlServer::Allowed(uid_t peer, uid_t own) { return peer == own || peer == 0; }

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

// Throws on failure and leaves listen_fd_ unset, so a later Stop, also the one from the
// destructor, has nothing to do.
void ControlServer::Start() {
  sockaddr_un addr = Address(path_);
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused as "not a socket" instead of
  // being followed.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("control socket " + path_ + " exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect that succeeds proves that a process still listens behind the file.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) throw std::runtime_error("control socket " + path_ + " is in use by another runner");
    ::unlink(path_.c_str());  // left behind by a runner that died
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
  // The mode comes from the umask at bind time. A chmod after bind would
  // leave a moment in which anyone could connect.
  const mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept because later calls may overwrite errno before the error is reported.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const int e = bound != 0 ? bind_errno : errno;
    ::close(fd);
    if (bound == 0) ::unlink(path_.c_str());  // ours, but no one can ever connect to it
    throw std::runtime_error("control socket " + path_ + ": " + std::strerror(e));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(path_.c_str());
    throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
  }
  // Set only after every step that can fail on the socket and pipe, since Stop takes it as the
  // sign of a running server, and before the thread starts, since AcceptLoop reads it without the
  // lock.
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// A second call returns at once. The handler must not call this: it runs on a connection's thread,
// which Reap would then try to join from itself.
void ControlServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the byte is written, so the acceptor finds it when the pipe wakes it.
    stopping_ = true;
  }
  char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The acceptor ends first; otherwise it could add a connection after Reap(true) has emptied the
  // list.
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  ::unlink(path_.c_str());
}

// Takes connections off the list under the lock but joins them outside it, so a slow handler does
// not hold mutex_. Each descriptor is closed only after its thread has ended; closed earlier, its
// number could be reused while Serve still reads from it.
void ControlServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        // Wakes a connection waiting for its client; one busy in the handler
        // finishes its request first.
        if (all) ::shutdown((*it)->fd, SHUT_RDWR);
        // it++ steps on before splice moves the node to the other list, so the loop keeps a valid
        // position in connections_.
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
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when nobody new connects.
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
    // A timeout or an interrupted poll brings no connection to accept.
    if (r <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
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
    // The raw pointer stays valid for the whole thread: the list owns the Connection through a
    // unique_ptr, and Reap joins before it destroys it.
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void ControlServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  struct ucred cred;
  socklen_t len = sizeof cred;
  std::memset(&cred, 0, sizeof cred);
  // The uid comes from the kernel, not from anything the client sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !Allowed(cred.uid, ::geteuid())) {
    LogAs(LogPriority::kWarning, "control socket: refused a connection from uid {} (pid {})", cred.uid, cred.pid);
    SendAll(fd, CompactJson(Error("permission denied")) + "\n");
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor stays open here; Reap closes it once it sees this flag and has joined the
    // thread.
    connection->done = true;
    return;
  }

  std::string buffer;
  // Returns false only when the reply could not be sent. A malformed request or an exception from
  // the handler becomes an error reply, and the connection stays usable.
  auto answer = [&](const std::string& line) {
    Json::Value request;
    std::string error;
    Json::Value reply;
    if (!ParseObject(line, request, error)) {
      reply = Error("malformed request: " + error);
    } else {
      try {
        reply = handler_(request);
      } catch (const std::exception& e) {
        reply = Error(e.what());
      }
    }
    return SendAll(fd, CompactJson(reply) + "\n");
  };

  bool open = true;
  while (open) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // The limit applies to each wait, so a client that keeps sending is not cut off by it.
    int r = ::poll(&pfd, 1, kIdleTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // idle client or error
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
    // One read may hold several requests or part of one: after {"a":1}, a newline and {"b", the
    // first is answered and {"b" stays in the buffer for the next read.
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
    }
    // Bounds a line whose newline has not come yet; the buffer never grows past the limit by more
    // than one 4096-byte chunk.
    if (open && buffer.size() > kMaxRequestBytes) {
      SendAll(fd, CompactJson(Error("request longer than " + std::to_string(kMaxRequestBytes) + " bytes")) + "\n");
      open = false;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->done = true;
}

std::string ControlLine(const std::string& path, const std::string& line, int timeout_ms) {
  sockaddr_un addr = Address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot connect to " + path + ": " + error);
  }
  if (!SendAll(fd, line + "\n")) {
    ::close(fd);
    throw std::runtime_error("cannot send to " + path);
  }
  std::string buffer;
  // One deadline covers the whole answer, so an answer that trickles in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffer.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    struct pollfd pfd = {fd, POLLIN, 0};
    // Once the time is used up poll is skipped, because a negative timeout would make it wait
    // forever.
    int r = left > 0 ? ::poll(&pfd, 1, left) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      throw std::runtime_error("no answer from " + path);
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t newline = buffer.find('\n');
  if (newline == std::string::npos) throw std::runtime_error(path + " closed the connection without an answer");
  // Anything after the first newline is dropped.
  return buffer.substr(0, newline);
}

// Throws when no readable object comes back; a reply whose "ok" is false is returned for the
// caller to check.
Json::Value ControlRequest(const std::string& path, const Json::Value& request, int timeout_ms) {
  const std::string line = ControlLine(path, CompactJson(request), timeout_ms);
  Json::Value reply;
  std::string error;
  if (!ParseObject(line, reply, error)) {
    throw std::runtime_error("unreadable answer from " + path + ": " + error);
  }
  return reply;
}

}  // namespace qelhost
