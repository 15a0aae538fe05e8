#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// The client side of a control socket: connect to the Unix socket at `path`,
// send one request line, read one reply line, close. The runner's socket
// and the simulator's both speak this shape. Every call throws
// std::runtime_error naming the path when the socket cannot be reached,
// closes without an answer or does not answer within `timeout_ms`.
constexpr int kControlTimeoutMs = 60000;

// The reply line as it came, without its newline.
std::string ControlLine(const std::string& path, const std::string& line, int timeout_ms = kControlTimeoutMs);
// How long a client keeps trying while the runner answers "too many
// connections": the runner says so only while every place has a request
// with its handler (an idle connection makes room instead), and a status
// or digital-input request frees its place within milliseconds.
constexpr int kFullSocketWaitMs = 4000;
// The reply line read as a JSON object; throws when it is not one. Retried
// for up to kFullSocketWaitMs while the socket is full.
Json::Value ControlJsonLine(const std::string& path, const std::string& line, int timeout_ms = kControlTimeoutMs);
// A JSON request to a runner, its JSON reply ("ok" false carries "error").
Json::Value ControlRequest(const std::string& path, const Json::Value& request, int timeout_ms = kControlTimeoutMs);

// The runner's requests by name.
Json::Value ControlStatus(const std::string& path, int timeout_ms = kControlTimeoutMs);
Json::Value ControlMetrics(const std::string& path, int timeout_ms = kControlTimeoutMs);
// Answered once the reload has run: "summary" when applied whole, else
// "ok" false with why not.
Json::Value ControlReload(const std::string& path, int timeout_ms = kControlTimeoutMs);
Json::Value ControlDi(const std::string& path, int channel, int value, int timeout_ms = kControlTimeoutMs);
Json::Value ControlIoctl(const std::string& path, unsigned int data_id, int code, const std::string& input,
                         int timeout_ms = kControlTimeoutMs);

}  // namespace qelhost
