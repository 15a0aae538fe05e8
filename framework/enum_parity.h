#pragma once

// Parity settings of a serial line. On the multi-drop RS-485 bus every
// station wakes on a byte sent with mark parity (the address byte) and
// ignores space-parity bytes unless it was addressed, so 3 and 4 must stay
// two distinct line settings.
enum EnumParity {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
  PARITY_MARK = 3,
  PARITY_SPACE = 4,
};

const char* ParityName(EnumParity parity);
