/*
 * Stamps each message with the local time of day and passes it to the installed sink, or to
 * standard error when the sink is empty. One mutex covers both replacing the sink and calling it.
 */
#include "daemon/log.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"

namespace qelhost {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void LogLine(const std::string& line) {
  const boost::posix_time::ptime now = LocalClock::NowMicro();
  const boost::posix_time::time_duration t = now.time_of_day();
  char stamp[32];
  // With 1000000 ticks per second, 45678 ticks give 45678 * 1000 / 1000000 = 45 ms.
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", static_cast<int>(t.hours()), static_cast<int>(t.minutes()),
                static_cast<int>(t.seconds()),
                static_cast<int>(t.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
  // Held while the sink runs, so a sink that logs would deadlock.
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(stamp + line);
  } else {
    std::cerr << stamp << "qelhost: " << line << std::endl;
  }
}

}  // namespace qelhost
