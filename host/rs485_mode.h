#pragma once

#include <string>

// The kernel's RS-485 mode of a serial port: the UART driver switches the
// transceiver's direction with RTS around every transmission, so an
// adapter without automatic direction control can drive the bus.
struct Rs485Config {
  bool enabled = false;
  bool rts_on_send = true;  // RTS high while sending (else low)
  bool rts_after_send = false;
  int delay_before_ms = 0;  // RTS set this long before the first bit
  int delay_after_ms = 0;   // and held this long after the last one
};

// Applies `config` to the open port `fd` with TIOCSRS485 and reads it back
// with TIOCGRS485; returns what the port now does, for the log, e.g.
// "RS-485 mode on: RTS high while sending, low after; delays 0 ms before, 0 ms after".
// Throws TtyError naming `path` when the driver has no RS-485 mode (ENOTTY,
// EINVAL) or refuses the settings.
std::string ApplyRs485(int fd, const std::string& path, const Rs485Config& config);
