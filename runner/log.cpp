/*
 * Writes the runner's messages to a sink, the journal or plain standard error. One mutex guards
 * the sink, the style and the writing itself, so lines from several threads do not mix and a sink
 * is not swapped while in use.
 */
#include "runner/log.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"

namespace qelhost {
namespace {

// Built on first use, like the sink and the style below, so logging works even from another file's
// static initialisation.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

LogStyle& Style() {
  static LogStyle style = LogStyle::kPlain;
  return style;
}

const char* JournalPrefix(LogPriority priority) {
  switch (priority) {
    case LogPriority::kError:
      return SD_ERR;
    case LogPriority::kWarning:
      return SD_WARNING;
    case LogPriority::kDebug:
      return SD_DEBUG;
    case LogPriority::kInfo:
      break;
  }
  // Outside the switch, so a value that is none of the enumerators also logs as info.
  return SD_INFO;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void SetLogStyle(LogStyle style) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Style() = style;
}

LogStyle DetectLogStyle() {
  // A child that inherited the variable but writes its standard error
  // elsewhere must not prefix its lines.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return LogStyle::kPlain;
  unsigned long long dev = 0, ino = 0;
  struct stat st;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || ::fstat(2, &st) != 0) return LogStyle::kPlain;
  // Both numbers must match: inode numbers are unique only within one device.
  return st.st_dev == dev && st.st_ino == ino ? LogStyle::kJournal : LogStyle::kPlain;
}

void LogLine(const std::string& line, LogPriority priority) {
  // Taken before the lock, so a thread that waits may write its line after one with a later stamp.
  const boost::posix_time::ptime now = LocalClock::NowMicro();
  const boost::posix_time::time_duration t = now.time_of_day();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", static_cast<int>(t.hours()), static_cast<int>(t.minutes()),
                static_cast<int>(t.seconds()),
                static_cast<int>(t.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    // Called with the mutex held: a sink that logs or sets the sink would deadlock. It gets the
    // stamp and the text, but neither the priority nor "qelhost: ".
    Sink()(stamp + line);
  } else if (Style() == LogStyle::kJournal) {
    std::cerr << JournalPrefix(priority) << "qelhost: " << line << std::endl;
  } else {
    std::cerr << stamp << "qelhost: " << line << std::endl;
  }
}

// Goes to standard error even when a sink is set.
void LogError(const std::string& text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::cerr << (Style() == LogStyle::kJournal ? SD_ERR : "") << "qelhost: " << text << std::endl;
}

}  // namespace qelhost
