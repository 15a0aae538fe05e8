#pragma once

#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

// The unit's local time as the plug-in reads it. It is compiled into the
// plug-in, so doortavo.so needs no clock of the host's: a host that provides
// only the framework can load it. Tests pin it the way they pin the host's
// own clock.
class PluginClock {
 public:
  using Source = std::function<boost::posix_time::ptime()>;

  // Local time at microsecond resolution.
  static boost::posix_time::ptime NowMicro();
  // Local time at one-second resolution (fraction cut off).
  static boost::posix_time::ptime NowSecond();

  // Replaces the clock; an empty source restores Boost's local clock.
  static void Set(Source source);
};
