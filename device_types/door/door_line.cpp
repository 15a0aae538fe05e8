#include "device_types/door/door_line.h"

#include "door/command_table.h"
#include "door/protocol_bytes.h"

namespace qelhost {

using door_command::kAck;
using door_command::kFrameStart;

void DoorLine::OnWrite(const unsigned char* data, std::size_t len, EnumParity parity) {
  if (len > 0 && parity == PARITY_MARK) {
    after_address_ = true;
    answered_ = false;
  } else if (len > 0 && after_address_) {
    after_address_ = false;
    awaits_ack_ = len >= door_command::kFrameSize && data[0] == kFrameStart;
    if (awaits_ack_ && data[1] == door_command::kGetinf) health_->OnReadout();
    if (awaits_ack_ && data[1] == door_command::kStimer) health_->OnClockSetting();
  } else if (len > 0 && answered_) {
    // The device acknowledging an item of a readout: what comes next is the
    // controller's next item, which has no fixed head to judge.
    awaits_ack_ = false;
  }
}

bool DoorLine::OnReply(const unsigned char* data, std::size_t len) {
  if (len == 0) return false;
  const bool first = !answered_;
  answered_ = true;
  return first && awaits_ack_ && data[0] != kAck;
}

}  // namespace qelhost
