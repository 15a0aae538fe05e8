#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// `qelhost ctl status` for people: one row per device of the status's
// "devices" list, columns padded to their widest cell, "-" where a device
// has no such figure:
//
//   DATA ID  PORT          ADDRESS  DOOR    POLL  LINK     LAST REPLY           STALE SINCE  STORE ERROR  REFUSED
//   WAITING 17       /dev/ttyUSB0  5        closed  0     online   2024-03-05 14:07:09  -            -            - -
//
// Below it, one line for each capture file that could not be written at
// some time: whether it still fails, the units lost and the last error.
std::string StatusTable(const Json::Value& devices);

// The line below the table while the runner holds its clock suspect (the
// status's "unit_clock"), "unit clock suspect: <reason>"; empty otherwise.
std::string UnitClockLine(const Json::Value& unit_clock);

}  // namespace qelhost
