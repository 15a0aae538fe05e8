#include "host/local_clock.h"

#include <time.h>

#include <mutex>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/framework_clock.h"

namespace {

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

LocalClock::Source& ClockSource() {
  static LocalClock::Source source;
  return source;
}

// The framework reads its time through its own interface; this is the clock
// it gets, pinned or not, from the moment the library is loaded.
[[maybe_unused]] const bool supplied_to_framework = (framework_clock::Supply(&LocalClock::NowMicro), true);

}  // namespace

boost::posix_time::ptime LocalClock::NowMicro() {
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    if (ClockSource()) return ClockSource()();
  }
  return boost::posix_time::microsec_clock::local_time();
}

boost::posix_time::ptime LocalClock::NowSecond() {
  const boost::posix_time::ptime now = NowMicro();
  if (now.is_special()) return now;
  const boost::posix_time::time_duration tod = now.time_of_day();
  return boost::posix_time::ptime(now.date(),
                                  boost::posix_time::time_duration(tod.hours(), tod.minutes(), tod.seconds()));
}

std::chrono::system_clock::time_point LocalClock::NowUnix() {
  Source pinned;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    pinned = ClockSource();
  }
  if (pinned) {
    const boost::posix_time::ptime local = pinned();
    if (local.is_special()) return {};
    std::tm tm = boost::posix_time::to_tm(local);
    tm.tm_isdst = -1;
    std::time_t t;
    {
      // mktime sets up the time zone on first use under a lock of the C
      // library's own, which a thread checker cannot see; ours it can.
      static std::mutex zone_mutex;
      std::lock_guard<std::mutex> lock(zone_mutex);
      t = std::mktime(&tm);
    }
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t) + std::chrono::microseconds(local.time_of_day().fractional_seconds())));
  }
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void LocalClock::Set(Source source) {
  // The time zone read once here, while a test pins the clock, before the
  // threads that read it ask mktime.
  ::tzset();
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSource() = std::move(source);
}

bool LocalClock::Pinned() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  return static_cast<bool>(ClockSource());
}
