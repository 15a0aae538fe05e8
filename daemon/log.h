#pragma once

#include <functional>
#include <string>

#include <fmt/core.h>

namespace qelhost {

// The runner's own messages. By default each goes to standard error as one
// line stamped with the local time; the demo sends them to a file instead.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);  // empty: back to standard error
void LogLine(const std::string& line);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qelhost
