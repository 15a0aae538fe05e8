#pragma once

#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "sim/controller_sim.h"

// Several controllers on one multi-drop line: every byte from the line
// reaches each of them, and each answers only what is addressed to it, so
// their replies never overlap (the device waits for one before it asks the
// next). The first address is the one requests without an address go to.
class SimBus {
 public:
  // `addresses` is not empty and has no address twice.
  SimBus(const std::vector<unsigned char>& addresses, boost::posix_time::ptime clock_start);

  std::vector<unsigned char> OnBytes(const unsigned char* data, std::size_t len);
  std::vector<unsigned char> OnBytes(const std::vector<unsigned char>& data) {
    return OnBytes(data.data(), data.size());
  }
  void OnIdle();
  bool HasPartial() const;

  ControllerSim& First() { return cores_.front(); }
  // nullptr when no controller on the line has that address.
  ControllerSim* Find(unsigned char address);
  std::vector<ControllerSim>& cores() { return cores_; }

 private:
  std::vector<ControllerSim> cores_;
};
