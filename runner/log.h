#pragma once

#include <functional>
#include <string>

#include <fmt/core.h>

namespace qelhost {

// The runner's own messages. By default each goes to standard error as one
// line stamped with the local time; the demo sends them to a file instead.
// Under systemd the journal stamps each line itself and reads its priority
// from a "<N>" prefix, so there the lines carry that and no time.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);  // empty: back to standard error

enum class LogStyle { kPlain, kJournal };
void SetLogStyle(LogStyle style);
// The journal's style when standard error is the stream systemd connected
// to the journal (JOURNAL_STREAM names its device and inode), plain otherwise.
LogStyle DetectLogStyle();

enum class LogPriority { kError, kWarning, kInfo, kDebug };
void LogLine(const std::string& line, LogPriority priority = LogPriority::kInfo);
// A fatal error of a command: "qelhost: TEXT" on standard error, unstamped.
void LogError(const std::string& text);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A line of another priority than info, its text as it is.
template <typename... Args>
void LogAs(LogPriority priority, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...), priority);
}

// "warning: " and the text.
template <typename... Args>
void LogWarning(fmt::format_string<Args...> format, Args&&... args) {
  LogLine("warning: " + fmt::format(format, std::forward<Args>(args)...), LogPriority::kWarning);
}

}  // namespace qelhost
