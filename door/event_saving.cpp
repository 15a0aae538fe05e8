#include <cstdint>
#include <exception>
#include <iostream>

#include "device/plugin_clock.h"
#include "door/door_tavo.h"
#include "store/exceptions.h"
#include "store/transaction.h"

namespace {

// The first attempt and up to three retries, with no pause of their own
// between them: each attempt already waits out another connection's write
// lock (the store's busy timeout), so a retry only helps against failures
// that waiting cannot cure.
constexpr int kSaveAttempts = 4;

constexpr int kDoorTransitionKind = 0;
const char kOpeningReason[] = "开关门记录-开启";
const char kClosingReason[] = "开关门记录-关闭";
constexpr unsigned int kCachedBlockLength = sizeof(DoorTavo_Data_t);

}  // namespace

void DoorTavo::SaveDoorEvent(hxwpa31_event& event) {
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    try {
      store::transaction t(db_->begin());
      db_->persist(event);
      t.commit();
      return;
    } catch (const store::exception& e) {
      // Log readers match this text; it keeps its historical name.
      std::cout << "SaveDoorEvent odb::exception:" << e.what() << std::endl;
    } catch (const std::exception& e) {
      std::cout << "SaveDoorEvent std::exception:" << e.what() << std::endl;
    }
  }
}

void DoorTavo::SaveDoorEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time) {
  hxwpa31_event event;
  event.data_id = data_id;
  // Plain char is unsigned on some targets; the channel is the address taken
  // as a signed byte everywhere.
  event.ReaderChannel = static_cast<std::int8_t>(door_addr_);
  event.EventType = type;
  event.CardNo = std::move(card);
  event.Reason = std::move(reason);
  event.EventTime = time;
  SaveDoorEvent(event);
}

void DoorTavo::SaveDoorTransition(bool opened) {
  SaveDoorEvent(kDoorTransitionKind, "", opened ? kOpeningReason : kClosingReason, PluginClock::NowSecond());
  // Updated whether or not the row was written: a transition is reported
  // once, not again at every reading while the database is unusable.
  door_open_ = opened;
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
