/*
 * Holds the controller's command heads and finds one by its code, using the code's distance from
 * kFirstCode as the row number.
 */
#include "door/command_table.h"

namespace door_command {

// Rows must stay gapless and in code order, since Head never compares the code stored in a row.
const unsigned char kTable[kCount][kHeadSize] = {
    {0xA0, 'A', 'B', 'O', 'U', 'T', '!', 0x00}, {0xA1, 'G', 'E', 'T', 'S', 'N', '!', 0x00},
    {0xA2, 'M', 'O', 'D', 'E', 'L', 'S', 0x00}, {0xA3, 'S', 'T', 'I', 'M', 'E', 'R', 0x00},
    {0xA4, 'G', 'T', 'I', 'M', 'E', 'R', 0x00}, {0xA5, 'S', 'E', 'T', 'S', 'E', 'T', 0x00},
    {0xA6, 'G', 'E', 'T', 'S', 'E', 'T', 0x00}, {0xA7, 'G', 'E', 'T', 'I', 'N', 'F', 0x00},
    {0xA8, 'A', 'D', 'D', 'L', 'S', 'T', 0x00}, {0xA9, 'D', 'E', 'L', 'L', 'S', 'T', 0x00},
    {0xAA, 'C', 'L', 'R', 'L', 'S', 'T', 0x00}, {0xAB, 'C', 'O', 'M', 'P', 'N', 'Y', 0x00},
    {0xAC, 'M', 'E', 'S', 'S', 'A', 'G', 0x00}, {0xAD, 'G', 'E', 'T', 'N', 'U', 'M', 0x00},
    {0xAE, 'S', 'T', 'O', 'P', 'S', 'N', 0x00}, {0xAF, 'W', 'A', 'R', 'R', 'A', 'N', 0x00},
    {0xB0, 'R', 'E', 'S', 'E', 'T', '!', 0x00}, {0xB1, 'O', 'P', 'D', 'O', 'O', 'R', 0x00},
    {0xB2, 'C', 'L', 'R', 'A', 'L', 'M', 0x00},
};

const unsigned char* Head(unsigned char code) {
  // The bounds come before the subtraction: 0xA7 gives row 7, 0xB2 the last row, 18, and 0xB3 is
  // refused.
  if (code < kFirstCode || code >= kFirstCode + kCount) return nullptr;
  return kTable[code - kFirstCode];
}

}  // namespace door_command
