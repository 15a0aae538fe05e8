#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/command_table.h"
#include "door/door_tavo.h"

namespace {

// atoi's reading of `text`, except that a number outside the int range reads
// as 0: atoi leaves that case undefined, and glibc's wraps 4294967297 to 1.
int AtoiInRange(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

void StoreInt(void* out, std::int32_t value) {
  // The caller's buffer need not be aligned for an int.
  std::memcpy(out, &value, sizeof value);
}

}  // namespace

int DoorTavo::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a request resets the outcome: a report that reset it just before
  // reading it could only ever say -1, and no caller could learn whether the
  // controller took the request before it.
  const bool is_request =
      code == kOpenDoorCode || code == kIgnoredCode || code == kAddCardCode || code == kDeleteCardCode;
  if (is_request) ctrl_result_ = ctrl_result::kNone;
  OpenPort();

  if (!is_request) return ReportResult(out, out_len, written);
  if (code == kIgnoredCode) return 0;

  Json::Value request;
  if (!ParseRequest(in, in_len, request)) return -1;
  switch (code) {
    case kOpenDoorCode:
      return OpenDoor(request, out, out_len, written);
    case kAddCardCode:
      return AddCard(request);
    default:
      return DeleteCard(request);
  }
}

int DoorTavo::OpenDoor(const Json::Value& request, void* out, int out_len, int& written) {
  if (!request.isObject() && !request.isNull()) return -1;
  const Json::Value& signal_id = request[door_constants::kSignalIdKey];
  if (!ReadableAsText(signal_id)) return -1;
  if (signal_id.isNull() || signal_id.asString() != door_constants::kDoorSignalId) return 0;
  // Only a request for the door signal has its value read at all.
  const Json::Value& set_value = request[door_constants::kSetValueKey];
  if (!ReadableAsText(set_value)) return -1;
  if (set_value.isNull()) return 0;
  const int value = AtoiInRange(set_value.asString());
  if (value != 1 && value != 2) return 0;

  ctrl_pending_ = 1;
  rx_len_ = 0;  // a partial reply to an earlier request must not be judged as this one's
  ctrl_result_ = ctrl_result::kSent;
  state_ = reply_state::kOpenDoorAck;

  SendCommand(door_command::kOpdoor);
  SendEmptyBlock();

  if (out_len >= 4) {
    StoreInt(out, 1);
    written = 4;
  }
  return 0;
}

int DoorTavo::ReportResult(void* out, int out_len, int& written) {
  if (out_len >= 4) {
    StoreInt(out, ctrl_result_);
    written = 4;
  } else {
    written = 0;
  }
  return 0;
}
