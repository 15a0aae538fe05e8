#pragma once

#include <stdexcept>

// Thrown when a serial port cannot be used as the bus needs (TtyLine::Open,
// the RS-485 mode), naming the device.
class TtyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
