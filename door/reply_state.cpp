/*
 * Turns a state number into a short log name through one switch; a number outside the six cases
 * keeps its value, so 7 gives "state-7".
 */
#include "door/reply_state.h"

namespace reply_state {

std::string StateName(int state) {
  switch (state) {
    case kPollReply:
      return "poll-reply";
    case kOpenDoorAck:
      return "open-door-ack";
    case kCardListAck:
      return "card-list-ack";
    case kRecordCount:
      return "record-count";
    case kReadoutItem:
      return "readout-item";
    case kClockAck:
      return "clock-ack";
    default:
      return "state-" + std::to_string(state);
  }
}

}  // namespace reply_state
