#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

// The local wall clock the framework's own implementation reads (the end of
// a round, QelVDevice::Reset). The framework names only this interface: the
// host layer supplies its clock when it is loaded, so that a clock the tests
// pin there pins the framework's times too. Without a supplier it is the
// system's local clock. Not for plug-ins, which keep their own clock.
namespace framework_clock {

using Source = boost::posix_time::ptime (*)();

// Local time at microsecond resolution, from the supplied source.
boost::posix_time::ptime NowMicro();

// Makes `source` the clock; nullptr restores the system's local clock.
void Supply(Source source);

}  // namespace framework_clock
