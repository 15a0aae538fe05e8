#pragma once

// The bytes that frame the controller's protocol, beside its command table
// (command_table.h). Plain constants only, so that whatever else watches
// the line (the runner's line wrapper) can spell them as the device does.
namespace door_command {

// Byte 0 of every command frame: the number of bytes that follow it.
constexpr unsigned char kFrameStart = 0x09;
// The acknowledgement, both ways: the device's after an item, the
// controller's at the head of its replies.
constexpr unsigned char kAck = 0x26;
// Follows kAck in the device's two-byte acknowledgement.
constexpr unsigned char kEnd = 0xFA;
// The two-byte acknowledgement as it goes out, in one write.
constexpr unsigned char kTwoByteAck[2] = {kAck, kEnd};
// Three of these open a date header of a readout (the same value as kEnd).
constexpr unsigned char kDateHeaderMark = 0xFA;

}  // namespace door_command
