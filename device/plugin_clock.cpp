/*
 * Gives local time from the system clock or, while Set has a source installed, from that source;
 * setting an empty one brings the system clock back. The mutex is held while the source runs, so a
 * source must not call PluginClock itself.
 */
#include "device/plugin_clock.h"

#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace {

// Port threads read the clock while a test may be pinning it.
std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

PluginClock::Source& PinnedSource() {
  static PluginClock::Source source;
  return source;
}

}  // namespace

boost::posix_time::ptime PluginClock::NowMicro() {
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    if (PinnedSource()) return PinnedSource()();
  }
  return boost::posix_time::microsec_clock::local_time();
}

boost::posix_time::ptime PluginClock::NowSecond() {
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    if (PinnedSource()) {
      const boost::posix_time::ptime pinned = PinnedSource()();
      // A special value such as not_a_date_time has no time of day to cut.
      if (pinned.is_special()) return pinned;
      const boost::posix_time::time_duration tod = pinned.time_of_day();
      // Drops the fraction without rounding: 10:15:30.9 becomes 10:15:30.
      return boost::posix_time::ptime(pinned.date(), boost::posix_time::seconds(tod.total_seconds()));
    }
  }
  return boost::posix_time::second_clock::local_time();
}

void PluginClock::Set(Source source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  PinnedSource() = std::move(source);
}
