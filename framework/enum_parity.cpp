/*
 * Names a parity setting; a value outside the five enumerators leaves the switch and gives
 * "unknown".
 */
#include "framework/enum_parity.h"

const char* ParityName(EnumParity parity) {
  switch (parity) {
    case PARITY_NONE:
      return "none";
    case PARITY_ODD:
      return "odd";
    case PARITY_EVEN:
      return "even";
    case PARITY_MARK:
      return "mark";
    case PARITY_SPACE:
      return "space";
  }
  return "unknown";
}
