#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include "device/plugin_clock.h"
#include "door/clock_sanity.h"
#include "host/local_clock.h"

// Pins both clocks to *t for as long as it lives: the plug-in's (event
// times, the clock block, the poll hold-off) and the host's (the round time
// the hold-off is measured from, the simulator's clock). Pinning only one of
// them would let the hold-off compare a pinned time with a real one. A pinned
// day is the test's present, however long before the build it lies, so the
// clock plausibility floor goes with it (a test of the floor sets its own).
class ClockPin {
 public:
  explicit ClockPin(const boost::posix_time::ptime* t) {
    LocalClock::Set([t] { return *t; });
    PluginClock::Set([t] { return *t; });
    clock_sanity::SetEarliest(boost::posix_time::ptime(boost::posix_time::min_date_time));
  }
  ~ClockPin() {
    clock_sanity::SetEarliest(std::nullopt);
    PluginClock::Set(nullptr);
    LocalClock::Set(nullptr);
  }
  ClockPin(const ClockPin&) = delete;
  ClockPin& operator=(const ClockPin&) = delete;
};
