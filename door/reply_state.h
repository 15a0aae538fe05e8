#pragma once

#include <cstdint>
#include <string>

// The reply a door device awaits, as held in its state_. state_ stays a
// plain signed integer: any other value is possible (a host may set one) and
// means "append the bytes and wait".
namespace reply_state {

constexpr std::int32_t kPollReply = 0;     // after the poll (and after construction)
constexpr std::int32_t kOpenDoorAck = 1;   // after OPDOOR
constexpr std::int32_t kCardListAck = 10;  // after ADDLST or DELLST
constexpr std::int32_t kRecordCount = 12;  // after GETINF
constexpr std::int32_t kReadoutItem = 13;  // date headers and swipe records
constexpr std::int32_t kClockAck = 16;     // after STIMER and the clock block

// A short name for log and trace lines, e.g. "poll-reply"; an unknown value
// gives "state-<n>".
std::string StateName(int state);

}  // namespace reply_state

// The outcome of the latest control request, as held in ctrl_result_.
namespace ctrl_result {

constexpr std::int32_t kNone = -1;         // no request judged, an invalid one, or no answer to it
constexpr std::int32_t kSent = 0;          // the door-opening request went out
constexpr std::int32_t kAcknowledged = 1;  // the controller took it
constexpr std::int32_t kRefused = 2;       // refused, or an acknowledgement garbled

}  // namespace ctrl_result
