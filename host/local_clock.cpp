#include "host/local_clock.h"

#include <mutex>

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

void LocalClock::Set(Source source) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSource() = std::move(source);
}
