#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "host/owner_socket.h"

namespace qelhost {

// The runner's control socket. It can open doors, so it is an OwnerSocket:
// mode 0600, and every peer's credentials are checked (SO_PEERCRED): only
// the runner's own uid and root get through; anyone else is refused and
// logged.
//
// Wire format: one JSON object per line each way. A request that is not a
// JSON object, or a line longer than kMaxRequestBytes, gets
// {"ok": false, "error": "..."}; the handler's replies carry "ok": true.
//
// Each connection has kRequestLineTimeoutMs from its start, and again after
// each answer, to send a whole request line; then it is closed. A client
// that connects and says nothing (or dribbles) holds one of the
// kMaxConnections places for that long only. A reply that cannot be sent
// within kReplySendTimeoutMs (a client that pipelines requests and never
// reads its replies, until the socket's buffer is full) closes the
// connection too. A connection beyond kMaxConnections is answered
// {"ok": false, "error": "too many connections"}; ControlJsonLine retries
// on that for a while.
class ControlServer {
 public:
  using Handler = std::function<Json::Value(const Json::Value& request)>;

  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
  static constexpr int kMaxConnections = 16;
  static constexpr int kRequestLineTimeoutMs = 2000;
  static constexpr int kReplySendTimeoutMs = 2000;

  ControlServer(std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (replacing a stale one, never a live one) and starts
  // accepting. Throws std::runtime_error naming the path.
  void Start();
  // Stops accepting, ends open connections and removes the socket file.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  void Reap(bool all);

  const std::string path_;
  Handler handler_;
  OwnerSocket socket_;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
};

// The reply to one request line: the handler's, or {"ok": false, "error":
// ...} for a line that is not a JSON object and for what the handler throws.
Json::Value AnswerLine(const ControlServer::Handler& handler, const std::string& line);

}  // namespace qelhost
