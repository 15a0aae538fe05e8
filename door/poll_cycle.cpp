#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/plugin_clock.h"
#include "door/command_table.h"
#include "door/door_tavo.h"

namespace {

// While a control request awaits its acknowledgement the poll waits this many
// whole seconds after the last completed round, so the acknowledgement is not
// talked over.
constexpr std::int64_t kHoldOffSeconds = 5;

}  // namespace

bool DoorTavo::FollowDoorContact() {
  const std::int8_t reading = ReadDoorContact();
  ShowDoorReading(reading, /*polled=*/true);
  const std::optional<bool> open = TransitionFor(reading, FailedRead::kCountsAsClosed);
  if (!open) return false;
  SaveDoorTransition(*open);
  return true;
}

void DoorTavo::SendPoll() {
  tx_buf_[0] = 0x00;
  SendAddress();
  Pause();
  SendUnit(tx_buf_, 1);
}

int DoorTavo::RefreshStatus() {
  // The contact and its event first, without mutex_: a save may wait out a
  // locked file, and a request on another thread must not wait with it. A
  // transition's save writes the door events still waiting first; without
  // one, the round gives them a chance of their own.
  if (!FollowDoorContact()) RetryWaitingDoorEvents();
  // The daemon may run DeviceIoControl on another thread; the poll rewrites
  // state_ and tx_buf_, so it must not interleave with it or with process().
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a completed round there is no acknowledgement to wait for; the
  // poll goes out.
  if (ctrl_pending_ != 0 && !last_round_time_.is_special()) {
    // A clock set back makes the difference negative, which holds the poll
    // too: better a late poll than one over a pending acknowledgement.
    const std::int64_t elapsed = (PluginClock::NowMicro() - last_round_time_).total_seconds();
    if (elapsed < kHoldOffSeconds) return 0;
  }
  QelSPDevice::RefreshStatus();
  state_ = reply_state::kPollReply;
  SendPoll();
  return 1;
}

void DoorTavo::CallDoorRecord() {
  SendCommand(door_command::kGetinf);
  SendEmptyBlock();
  Pause();
  tx_buf_[0] = door_command::kAck;
  SendUnit(tx_buf_, 1);
  state_ = reply_state::kRecordCount;
}
