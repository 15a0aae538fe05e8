#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include <json/value.h>

#include "host/owner_socket.h"

namespace qelhost {

// The runner's control socket. It can open doors, so it is an OwnerSocket:
// mode 0600, and every peer's credentials are checked (SO_PEERCRED): only
// the runner's own uid and root get through; anyone else is refused and
// logged, and never takes a place.
//
// Wire format: one JSON object per line each way. A request that is not a
// JSON object, or a line longer than kMaxRequestBytes, gets
// {"ok": false, "error": "..."}. The handler's replies go out as it gave
// them: "ok": true, or "ok": false with "error" and whatever else it says
// (a refused card import's "errors" and "warnings").
//
// One thread polls every connection; a request goes to the handler on a
// thread of its own, so a slow one (an ioctl may wait 30 s for its port)
// holds up only its own connection. A connection's requests are answered in
// turn: the next is handed to the handler once the reply before it has gone
// out whole.
//
// Limits, each so that a status request always finds its way in:
// - Queue: while kMaxQueuedRequests whole request lines wait on a
//   connection, or a reply of its waits to go out, nothing more is read from
//   it; the socket's buffer then fills and the client's own send waits, as on
//   any stream. It is not closed for pipelining: it is served again as soon
//   as it reads.
// - Send: a reply that makes no progress for kReplySendTimeoutMs (a client
//   that pipelines and never reads) closes the connection.
// - Idle: a connection that is not waiting for its handler gets
//   kRequestLineTimeoutMs from its start, and again after each answer, to
//   send a whole request line; then it is told and closed. A client waiting
//   for an answer (an ioctl) is never idle.
// - Places: kMaxConnections. A new connection when all are taken closes the
//   one that has waited on its client longest (told so when its reply
//   buffer has room); only when every place has a request with the handler
//   is the new one answered {"ok": false, "error": "too many connections"},
//   on which ControlJsonLine retries for a while.
// Who sent a request: its connection's peer credentials (SO_PEERCRED), as
// taken when it connected.
struct ControlPeer {
  uid_t uid = 0;
  pid_t pid = 0;
  // This process itself: a request made in-process, not over the socket.
  static ControlPeer Self();
};

class ControlServer {
 public:
  using Handler = std::function<Json::Value(const Json::Value& request, const ControlPeer& peer)>;

  // A card import's whole file travels as one request: 100,000 cards fit.
  // Only the runner's own uid and root ever get to send one.
  static constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxQueuedRequests = 8;
  // As long as the send timeout: the server waits on a client at most 2 s
  // whichever way. ctl and scripts send a request as soon as they connect,
  // so 2 s of silence is never a client at work.
  static constexpr int kRequestLineTimeoutMs = 2000;
  static constexpr int kReplySendTimeoutMs = 2000;

  ControlServer(std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (replacing a stale one, never a live one) and starts
  // serving. Throws std::runtime_error naming the path.
  void Start();
  // Stops accepting, waits for requests with the handler, ends open
  // connections and removes the socket file.
  void Stop();

 private:
  void Loop();
  void Wake();

  const std::string path_;
  Handler handler_;
  OwnerSocket socket_;
  // Written by Stop and by each request's thread when its reply is ready;
  // both ends non-blocking, so a full pipe (a wake-up already pending) is
  // no matter.
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::atomic<bool> stopping_{false};
};

// The reply to one request line: the handler's, or {"ok": false, "error":
// ...} for a line that is not a JSON object and for what the handler throws.
Json::Value AnswerLine(const ControlServer::Handler& handler, const std::string& line, const ControlPeer& peer);

}  // namespace qelhost
