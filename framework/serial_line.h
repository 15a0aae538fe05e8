#pragma once

#include <cstddef>

#include "framework/enum_parity.h"

// The byte pipe under a serial-port device. Write queues bytes with the given
// parity, in call order; Pause makes the next bytes go out no earlier than
// `ms` milliseconds later.
class SerialLine {
 public:
  virtual ~SerialLine() = default;

  // Opening an open line is harmless and returns true.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual bool Write(const unsigned char* data, std::size_t len, EnumParity parity) = 0;
  virtual void Pause(int ms) = 0;
};
