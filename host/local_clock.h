#pragma once

#include <chrono>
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

  // The same moment as Unix time. From clock_gettime here, not from
  // std::chrono::system_clock::now(): on a 32-bit system the C++ library
  // may be built with a 32-bit time_t, which runs out in 2038, while this
  // code is built with 64-bit time. With a pinned clock, the pinned local
  // time read in the local time zone.
  static std::chrono::system_clock::time_point NowUnix();

  // Replaces the clock; an empty source restores the system clock.
  static void Set(Source source);
  // Whether a source replaces the system clock.
  static bool Pinned();
};
