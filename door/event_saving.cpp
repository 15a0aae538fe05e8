#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>

#include "device/plugin_clock.h"
#include "door/door_tavo.h"
#include "store/exceptions.h"
#include "store/transaction.h"

namespace {

// The retry of waiting door events comes every round while the store is
// down: it may wait out another device's commit, not a lock held for long.
constexpr std::chrono::milliseconds kRetryTimeLimit(250);

constexpr int kDoorTransitionKind = 0;
const char kOpeningReason[] = "开关门记录-开启";
const char kClosingReason[] = "开关门记录-关闭";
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

bool DoorTavo::WriteEvents(hxwpa31_event* event, int attempts, std::chrono::milliseconds time_limit) {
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
  }
  if (event != nullptr) ++store_health_.failed_saves;
  // The caller publishes the health, with what it does about the failure.
  return false;
}

void DoorTavo::SaveDoorEvent(hxwpa31_event& event) {
  if (!WriteEvents(&event, kSaveAttempts, kSaveTimeLimit)) PublishStoreHealth();
}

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
  // waits here for the next save.
  if (!WriteEvents(&event, kSaveAttempts, kSaveTimeLimit)) KeepWaitingDoorEvent(event);
  // Updated whether or not the row was written: a transition is reported
  // once, not again at every reading while the database is unusable.
  door_open_ = opened;
}

bool DoorTavo::RetryWaitingDoorEvents() {
  if (waiting_door_events_.empty()) return true;
  // One attempt a round: the rounds themselves are the retries.
  if (WriteEvents(nullptr, 1, kRetryTimeLimit)) return true;
  PublishStoreHealth();
  return false;
}

// Takes no lock; door_tavo.h says where a caller may call it.
void DoorTavo::OnDiChange() {
  door_data_.door_state = static_cast<std::int8_t>(ReadDi(di_id_) & 0xFF);
  if (door_data_.door_state == 1) {
    if (!door_open_) SaveDoorTransition(true);
  } else if (door_data_.door_state == 0) {
    if (door_open_) SaveDoorTransition(false);
  }
  SaveCache(cache_key_, reinterpret_cast<const char*>(&door_data_), kCachedBlockLength, 0);
}
