#pragma once

#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "sim/controller_sim.h"
#include "tests/support/clock_pin.h"
#include "tests/support/door_rig.h"

// A local time to the second, for clocks and event times.
inline boost::posix_time::ptime At(int y, int m, int d, int hh, int mm, int ss = 0) {
  return boost::posix_time::ptime(boost::gregorian::date(y, m, d), boost::posix_time::time_duration(hh, mm, ss));
}

// A door device and a simulated controller wired back to back: what the
// device wrote on its recording line goes to the controller, the
// controller's reply goes to the device's process(), until neither side has
// anything more to say. The controller runs on the rig's pinned clock.
struct SimLink {
  // The controller's clock starts at `clock_start`, by default the rig's.
  explicit SimLink(DoorRig& rig_in, unsigned char address = 5,
                   boost::posix_time::ptime clock_start = boost::posix_time::ptime())
      : rig(rig_in), sim(address, clock_start.is_special() ? rig_in.now : clock_start) {}

  // Bytes the device wrote since the last call.
  std::vector<unsigned char> TakeDeviceBytes() {
    const std::vector<unsigned char> all = rig.line->Bytes();
    std::vector<unsigned char> fresh(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end());
    taken = all.size();
    return fresh;
  }

  // Runs the exchange the device has started; returns process()'s last
  // result (-1 when the device was never fed), and records every reply.
  int Pump() {
    int result = -1;
    for (int turn = 0; turn < 100000; ++turn) {
      const std::vector<unsigned char> request = TakeDeviceBytes();
      if (request.empty()) break;
      const std::vector<unsigned char> reply = sim.OnBytes(request);
      if (reply.empty()) break;
      replies.push_back(reply);
      result = rig.Feed(reply);
    }
    return result;
  }

  // One polling round as the host runs it.
  int Round() {
    if (rig.device->RefreshStatus() != 1) return -2;
    return Pump();
  }

  DoorRig& rig;
  ControllerSim sim;
  std::size_t taken = 0;
  std::vector<std::vector<unsigned char>> replies;
};
