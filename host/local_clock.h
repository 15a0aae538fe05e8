#pragma once

#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

// The unit's local wall clock. Devices and the host read time only through
// here so that tests can pin it; in production it is Boost's local clock.
class LocalClock {
 public:
  using Source = std::function<boost::posix_time::ptime()>;

  // Local time at microsecond resolution.
  static boost::posix_time::ptime NowMicro();
  // Local time at one-second resolution (fraction cut off).
  static boost::posix_time::ptime NowSecond();

  // Replaces the clock; an empty source restores the system clock.
  static void Set(Source source);
};
