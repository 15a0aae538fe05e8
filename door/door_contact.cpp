#include <cstdint>
#include <mutex>
#include <optional>

#include "door/door_tavo.h"

// The one reading of the door contact and the one rule for what a reading
// means; the poll cycle (FollowDoorContact) and OnDiChange differ only in
// the FailedRead they pass, for the reason door_tavo.h gives.

std::int8_t DoorTavo::ReadDoorContact() { return static_cast<std::int8_t>(ReadDi(di_id_) & 0xFF); }

std::optional<bool> DoorTavo::TransitionFor(std::int8_t reading, FailedRead rule) const {
  bool open = false;
  if (reading == kContactOpen) {
    open = true;
  } else if (reading != kContactClosed && rule == FailedRead::kRecordsNothing) {
    return std::nullopt;
  }
  if (open == door_open_) return std::nullopt;
  return open;
}

void DoorTavo::ShowDoorReading(std::int8_t reading, bool polled) {
  std::lock_guard<std::mutex> lock(mutex_);
  door_data_.door_state = reading;
  if (polled) door_data_.poll_state = 0;
}

DoorTavo_Data_t DoorTavo::DoorBlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  return door_data_;
}
