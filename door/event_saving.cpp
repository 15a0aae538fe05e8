#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/plugin_clock.h"
#include "door/door_constants.h"
#include "door/door_tavo.h"
#include "store/exceptions.h"
#include "store/transaction.h"

namespace {

// The retry of waiting door events comes every round while the store is
// down: it may wait out another device's commit, not a lock held for long.
constexpr std::chrono::milliseconds kRetryTimeLimit(250);

constexpr int kDoorTransitionKind = 0;
using door_constants::kClosingReason;
using door_constants::kOpeningReason;
constexpr unsigned int kCachedBlockLength = sizeof(DoorTavo_Data_t);

// A door opening or closing as the poll cycle stores it; everything else in
// the table comes from the controller's records.
bool IsDoorTransition(const hxwpa31_event& event) {
  return event.EventType == kDoorTransitionKind && event.CardNo.empty() &&
         (event.Reason == kOpeningReason || event.Reason == kClosingReason);
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

bool DoorTavo::WriteEvents(hxwpa31_event* event, int attempts, std::chrono::milliseconds time_limit, Refusal refusal) {
  std::lock_guard<std::mutex> lock(store_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      store::transaction t(db_->begin(MillisecondsLeft(deadline)));
      for (hxwpa31_event& waiting : waiting_door_events_) db_->persist(waiting);
      if (event != nullptr) db_->persist(*event);
      t.commit();
      const bool door_event = event != nullptr && IsDoorTransition(*event);
      NoteStored(waiting_door_events_.size() + (door_event ? 1 : 0), event != nullptr && !door_event ? 1 : 0);
      waiting_door_events_.clear();
      retry_delay_ = std::chrono::seconds(0);
      NoteFileChange();
      NoteStoreSuccess();
      return true;
    } catch (const store::exception& e) {
      // Log readers match this text; it keeps its historical name.
      std::cout << "SaveDoorEvent odb::exception:" << e.what() << std::endl;
      NoteStoreFailure(e.what());
    } catch (const std::exception& e) {
      std::cout << "SaveDoorEvent std::exception:" << e.what() << std::endl;
      NoteStoreFailure(e.what());
    }
    NoteFileChange();
  }
  if (event != nullptr) ++store_health_.failed_saves;
  if (refusal == Refusal::kKeepDoorEvent && event != nullptr) KeepWaitingDoorEvent(*event);
  if (refusal == Refusal::kLeaveRecordInController) ++store_health_.refused_records;
  if (!waiting_door_events_.empty()) BackOffRetries();
  PublishStoreHealth();
  return false;
}

void DoorTavo::BackOffRetries() {
  retry_delay_ = retry_delay_.count() == 0 ? kFirstRetryDelay : std::min(2 * retry_delay_, kLongestRetryDelay);
  last_failure_ = PluginClock::NowMicro();
}

void DoorTavo::SaveDoorEvent(hxwpa31_event& event) { WriteEvents(&event, kSaveAttempts, kSaveTimeLimit); }

void DoorTavo::SaveDoorEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time) {
  hxwpa31_event event = MakeEvent(type, std::move(card), std::move(reason), time);
  SaveDoorEvent(event);
}

hxwpa31_event DoorTavo::MakeEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time) const {
  hxwpa31_event event;
  event.data_id = data_id;
  // Plain char is unsigned on some targets; the channel is the address taken
  // as a signed byte everywhere.
  event.ReaderChannel = static_cast<std::int8_t>(door_addr_);
  event.EventType = type;
  event.CardNo = std::move(card);
  event.Reason = std::move(reason);
  event.EventTime = time;
  return event;
}

void DoorTavo::SaveDoorTransition(bool opened) {
  hxwpa31_event event =
      MakeEvent(kDoorTransitionKind, "", opened ? kOpeningReason : kClosingReason, PluginClock::NowSecond());
  // The controller keeps no copy of a door transition: one the store refuses
  // waits for the next save.
  WriteEvents(&event, kSaveAttempts, kSaveTimeLimit, Refusal::kKeepDoorEvent);
  // Updated whether or not the row was written: a transition is reported
  // once, not again at every reading while the database is unusable.
  door_open_ = opened;
  // A restart starts from the block cached under the plain data id, which
  // the publication at the end of an exchange writes: a stop before this
  // round's exchange ends would bring back the state from before this
  // transition, and the first round after it would record the transition
  // again or miss the next one. So the block with this reading goes under
  // that key at once (OnDiChange still caches it under cache_key_ too).
  const DoorTavo_Data_t block = DoorBlock();
  SaveCache(std::to_string(data_id), reinterpret_cast<const char*>(&block), kCachedBlockLength, 0);
}

bool DoorTavo::RetryWaitingDoorEvents() {
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    if (waiting_door_events_.empty()) return true;
    // While the store keeps failing the retries back off, so an outage
    // prints a line now and then, not one every round. A clock set back
    // retries at once rather than waiting for it to catch up.
    const boost::posix_time::ptime now = PluginClock::NowMicro();
    const boost::posix_time::ptime due =
        last_failure_ + boost::posix_time::seconds(static_cast<long>(retry_delay_.count()));
    if (retry_delay_.count() != 0 && now >= last_failure_ && now < due) return false;
  }
  return WriteEvents(nullptr, 1, kRetryTimeLimit);
}

// Takes mutex_ only to write the reading into door_data_ and to copy it for
// the cache (see door_tavo.h); the save runs without it.
void DoorTavo::OnDiChange() {
  const std::int8_t reading = ReadDoorContact();
  ShowDoorReading(reading, /*polled=*/false);
  if (const std::optional<bool> open = TransitionFor(reading, FailedRead::kRecordsNothing)) SaveDoorTransition(*open);
  const DoorTavo_Data_t block = DoorBlock();
  SaveCache(cache_key_, reinterpret_cast<const char*>(&block), kCachedBlockLength, 0);
}
