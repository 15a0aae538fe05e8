#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

// Whether the unit's local clock can be trusted to set a controller's clock
// as far as the plug-in can tell on its own; a host that judges its clock
// (framework/unit_clock.h) can hold it back besides.
// A unit without a battery-backed clock can boot at a time long past; the
// controllers stamp their swipes with whatever they are given, so a clock
// setting from such a time corrupts every record after it. No time before
// the plug-in was built can be the present.
namespace clock_sanity {

// 00:00 on the day this plug-in was built (a compile-time constant).
boost::posix_time::ptime BuildDate();
// The earliest local time taken as plausible: BuildDate(), unless replaced.
boost::posix_time::ptime Earliest();
// Replaces the earliest plausible time (tests that pin the clock to some
// past day); nullopt restores BuildDate().
void SetEarliest(std::optional<boost::posix_time::ptime> earliest);
bool Plausible(const boost::posix_time::ptime& now);

}  // namespace clock_sanity

// What a door reports about the clock settings it held back, as the JSON
// object it writes to the daemon's cache under "<data_id>:clock_health":
//   "clock_ok"          whether the latest clock setting due was sent
//   "skipped_settings"  settings held back since the start
//   "last_skipped_time" the local time of the latest one held back,
//                       "YYYY-MM-DD HH:MM:SS" ("" if none)
//   "reason"            why the latest one was held back ("" once one went)
//   "earliest"          the earliest time taken as plausible
// Nothing is written while no setting has been held back.
struct ClockHealth {
  bool clock_ok = true;
  std::uint64_t skipped_settings = 0;
  std::string last_skipped_time;
  std::string reason;
  std::string Json() const;
};
