#pragma once

// What the host makes of its own clock, for a device that would pass the
// time on (a door setting its controller's clock). The host writes it to
// the cache under kUnitClockKey as a JSON object:
//   "trusted"  false while the host holds the unit's clock suspect (not
//              synchronised and out of step with what it has stored)
//   "reason"   why, as a line for a log or a status ("" when trusted)
// A device that finds no such entry (a host that judges nothing) relies on
// its own checks alone.
namespace unit_clock {

inline constexpr char kUnitClockKey[] = "unit_clock";
inline constexpr char kTrustedField[] = "trusted";
inline constexpr char kReasonField[] = "reason";

}  // namespace unit_clock
