#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/plugin_clock.h"
#include "door/door_constants.h"
#include "door/door_tavo.h"
#include "store/exceptions.h"
#include "store/time_text.h"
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

bool DoorTavo::WriteEvents(hxwpa31_event* event, int attempts, std::chrono::milliseconds time_limit, Refusal refusal,
                           SwipeSave* swipe) {
  std::lock_guard<std::mutex> lock(store_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      store::transaction t(db_->begin(MillisecondsLeft(deadline)));
      const std::vector<bool> stored_before = ReplayedAlreadyStored();
      std::size_t door_events = 0;
      for (std::size_t i = 0; i < waiting_door_events_.size(); ++i) {
        if (i < stored_before.size() && stored_before[i]) continue;
        db_->persist(waiting_door_events_[i]);
        ++door_events;
      }
      std::size_t records = 0;
      if (swipe != nullptr && event != nullptr) {
        records = WriteSwipe(*event, *swipe) ? 1 : 0;
      } else {
        if (event != nullptr) db_->persist(*event);
        if (row_stale_) {
          unacked_record::EnsureTable(*db_);
          unacked_record::Clear(*db_, data_id);
        }
      }
      t.commit();
      row_stale_ = false;
      const bool door_event = event != nullptr && IsDoorTransition(*event);
      if (event != nullptr && swipe == nullptr) (door_event ? door_events : records) += 1;
      // A commit that only cleared the unacknowledged-record row stored no event.
      if (door_events + records != 0) NoteStored(door_events, records);
      if (!waiting_door_events_.empty()) {
        waiting_door_events_.clear();
        replayed_ = 0;
        ClearSpool();
      }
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
  if (!waiting_door_events_.empty() || row_stale_) BackOffRetries();
  PublishStoreHealth();
  return false;
}

// A swipe record and its row of door_unacked_record go in one transaction,
// so the row names a record exactly when the record's event is committed.
//
// Which record is taken for a re-send, and why no narrower rule would do:
// the controller deletes a record when it gets its acknowledgement and hands
// out the next one, so a record that comes again is one whose acknowledgement
// never went out. While the device runs, every commit is followed by its
// acknowledgement; only a stop between the two (a crash, a kill) leaves a
// committed record in the controller. So a record is compared with the row
// only when it is the first swipe record of a readout and the last commit of
// this device may not have been acknowledged (since the start, until the
// first record is acknowledged, or after an acknowledgement that never got
// out). It is the controller's re-send when its bytes and its date header
// are the row's; it is then acknowledged and not stored again.
//
// A genuine second swipe of the same card in the same minute with the same
// reason makes a second record with the very same bytes; the controller
// keeps both. Read out while the device runs, both are stored: the second is
// never the first record of a readout right after an unacknowledged commit.
// It is mistaken for a re-send only when the device stopped after
// acknowledging the first and before the row was cleared (the clear follows
// the acknowledgement at once, or the next record overwrites it), and the
// second is the first record of the next readout. That window cannot be shut
// by any order of commit and acknowledgement; this one keeps it to the time
// of one commit.
bool DoorTavo::WriteSwipe(hxwpa31_event& event, SwipeSave& swipe) {
  unacked_record::EnsureTable(*db_);
  std::optional<UnackedRecord> row;
  if (swipe.may_be_resent) row = unacked_record::Read(*db_, data_id);
  swipe.resent = row && row->SameRecord(swipe.row);
  if (swipe.resent) {
    event.id = static_cast<std::uint32_t>(row->event_id);
    return false;
  }
  db_->persist(event);
  swipe.row.data_id = data_id;
  swipe.row.event_id = event.id;
  unacked_record::Write(*db_, swipe.row);
  return true;
}

// Door events read back from the spool at the start may have been committed
// by the run that stopped, after their commit and before the spool was
// cleared: one already stored with every field alike is not stored again.
// Only those, and only against rows there before this transaction: two
// alike in the spool are two events.
std::vector<bool> DoorTavo::ReplayedAlreadyStored() {
  std::vector<bool> stored(replayed_, false);
  for (std::size_t i = 0; i < replayed_ && i < waiting_door_events_.size(); ++i) {
    const hxwpa31_event& e = waiting_door_events_[i];
    const std::optional<std::string> time = store::time_to_text(e.EventTime);
    if (!time) continue;
    stored[i] = !store::object_traits<hxwpa31_event>::query(
                     *db_,
                     "WHERE \"data_id\" = ? AND \"EventTime\" = ? AND \"ReaderChannel\" = ? AND "
                     "\"EventType\" = ? AND \"CardNo\" = ? AND \"Reason\" = ?",
                     {std::to_string(e.data_id), *time, std::to_string(e.ReaderChannel), std::to_string(e.EventType),
                      e.CardNo, e.Reason})
                     .empty();
  }
  return stored;
}

void DoorTavo::RecordAcknowledged() {
  std::lock_guard<std::mutex> lock(store_mutex_);
  row_stale_ = true;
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
    if (waiting_door_events_.empty() && !row_stale_) return true;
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
