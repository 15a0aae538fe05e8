/*
 * Turns a runner request into one line of JSON, exchanges it for one reply line over a Unix
 * socket, and parses that line. The named requests build a JSON object and pass it down through
 * ControlRequest and ControlJsonLine to ControlLine, which does the socket work. Each exchange
 * opens its own connection, so no state is kept between calls. Transport failures and unreadable
 * replies are thrown, while a reply with "ok" false is returned for the caller to inspect.
 */
#include "runner/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "host/compact_json.h"
#include "runner/json_text.h"
#include "runner/socket_send.h"

namespace qelhost {
namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero: with the 108-byte sun_path of Linux, 107
  // bytes fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("control socket path '" + path + "' is empty or longer than " +
                             std::to_string(sizeof addr.sun_path - 1) + " bytes");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Closes the descriptor however the exchange ends.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, the second time perhaps one since reused
  // elsewhere.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

}  // namespace

std::string ControlLine(const std::string& path, const std::string& line, int timeout_ms) {
  sockaddr_un addr = Address(path);
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  // A send that fails may still have an answer waiting: a runner with every
  // place taken writes its refusal and closes before reading anything.
  const bool sent = SendAll(socket.fd, line + "\n");
  std::string buffer;
  // One deadline covers the whole reply, so a peer that trickles bytes cannot extend it;
  // connecting and sending come before it starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffer.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    struct pollfd pfd = {socket.fd, POLLIN, 0};
    // Once the time is up poll is skipped, since a negative timeout would make it wait forever.
    int r = left > 0 ? ::poll(&pfd, 1, left) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("no answer from " + path);
    char chunk[4096];
    ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error both end the loop; the checks below choose the message.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t newline = buffer.find('\n');
  if (newline == std::string::npos && !sent) throw std::runtime_error("cannot send to " + path);
  if (newline == std::string::npos) throw std::runtime_error(path + " closed the connection without an answer");
  // Anything received after the first newline is dropped.
  return buffer.substr(0, newline);
}

Json::Value ControlJsonLine(const std::string& path, const std::string& line, int timeout_ms) {
  // A runner with every place busy frees one as soon as a request there is
  // answered; a client waits a while for that rather than fail at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFullSocketWaitMs);
  // With immediate refusals the pauses run 50, 100, 200, 400, then 500 ms: ten of them make 3750
  // ms, and an eleventh would pass the 4000 ms limit, so the last refusal is returned as the
  // reply. Each try has its own timeout_ms, so the call can outlast either limit.
  std::chrono::milliseconds pause(50);
  for (;;) {
    const std::string text = ControlLine(path, line, timeout_ms);
    Json::Value reply;
    std::string error;
    if (!ParseJsonObject(text, reply, error)) throw std::runtime_error("unreadable answer from " + path + ": " + error);
    // The type checks come first because asString throws on an object or array. Looking up a
    // missing key here adds it to the reply as null.
    const bool full = reply["ok"].isBool() && !reply["ok"].asBool() && reply["error"].isString() &&
                      reply["error"].asString() == "too many connections";
    if (!full || std::chrono::steady_clock::now() + pause > give_up) return reply;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

Json::Value ControlRequest(const std::string& path, const Json::Value& request, int timeout_ms) {
  return ControlJsonLine(path, CompactJson(request), timeout_ms);
}

namespace {

Json::Value ControlCommand(const std::string& path, const char* cmd, int timeout_ms) {
  Json::Value request(Json::objectValue);
  request["cmd"] = cmd;
  return ControlRequest(path, request, timeout_ms);
}

}  // namespace

Json::Value ControlStatus(const std::string& path, int timeout_ms) {
  return ControlCommand(path, "status", timeout_ms);
}

Json::Value ControlMetrics(const std::string& path, int timeout_ms) {
  return ControlCommand(path, "metrics", timeout_ms);
}

Json::Value ControlReload(const std::string& path, int timeout_ms) {
  return ControlCommand(path, "reload", timeout_ms);
}

Json::Value ControlDi(const std::string& path, int channel, int value, int timeout_ms) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "di";
  request["channel"] = channel;
  request["value"] = value;
  return ControlRequest(path, request, timeout_ms);
}

Json::Value ControlIoctl(const std::string& path, unsigned int data_id, int code, const std::string& input,
                         int timeout_ms) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "ioctl";
  // Stays unsigned in the JSON value, so ids above 2147483647 do not turn negative.
  request["data_id"] = data_id;
  request["code"] = code;
  request["input"] = input;
  return ControlRequest(path, request, timeout_ms);
}

}  // namespace qelhost
