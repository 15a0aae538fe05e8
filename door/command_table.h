#pragma once

#include <cstddef>

#include "door/protocol_bytes.h"

// The controller's command set: 19 heads of 8 bytes each (code, six ASCII
// letters, 0x00), in code order. A frame on the line is kFrameStart, the head, and
// the XOR of the head.
namespace door_command {

constexpr unsigned char kFirstCode = 0xA0;
constexpr std::size_t kCount = 19;
constexpr std::size_t kHeadSize = 8;
constexpr std::size_t kFrameSize = 10;

constexpr unsigned char kStimer = 0xA3;
constexpr unsigned char kGetinf = 0xA7;
constexpr unsigned char kAddlst = 0xA8;
constexpr unsigned char kDellst = 0xA9;
constexpr unsigned char kOpdoor = 0xB1;

extern const unsigned char kTable[kCount][kHeadSize];

// The head of `code`, or nullptr for a code outside the table.
const unsigned char* Head(unsigned char code);

}  // namespace door_command
