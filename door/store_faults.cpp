#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "device/plugin_clock.h"
#include "door/door_constants.h"
#include "door/door_tavo.h"
#include "store/time_text.h"

void DoorTavo::KeepWaitingDoorEvent(const hxwpa31_event& event) {
  const bool full = waiting_door_events_.size() >= kMaxWaitingDoorEvents;
  if (full) {
    InfoLog("DoorTavo data_id:{} door event dropped, {} waiting: {}", static_cast<unsigned int>(data_id),
            waiting_door_events_.size(), DescribeEvent(waiting_door_events_.front()));
    waiting_door_events_.pop_front();
    if (replayed_ > 0) --replayed_;
  }
  if (!spool_.path().empty()) {
    // On disk before it counts as waiting; the file is bounded as the list
    // is, so the rare drop of the oldest rewrites it.
    std::string error;
    bool written = false;
    if (full) {
      std::deque<hxwpa31_event> all = waiting_door_events_;
      all.push_back(event);
      written = spool_.Rewrite(all, error);
    } else {
      written = spool_.Append(event, error);
    }
    NoteSpoolError(written ? "" : error);
  }
  waiting_door_events_.push_back(event);
  PublishStoreHealth();
}

void DoorTavo::NoteSpoolError(const std::string& error) {
  // Told once while it lasts: the event waits in memory all the same.
  if (error == spool_error_) return;
  spool_error_ = error;
  if (!error.empty()) {
    InfoLog("DoorTavo data_id:{} error: door event spool: {}; waiting door events are kept in memory only",
            static_cast<unsigned int>(data_id), error);
  }
}

void DoorTavo::ClearSpool() {
  if (spool_.path().empty()) return;
  std::string error;
  NoteSpoolError(spool_.Clear(error) ? "" : error);
}

void DoorTavo::LoadSpool() {
  std::lock_guard<std::mutex> lock(store_mutex_);
  // Once: a later InitSetting must not read back what this run wrote.
  if (!spool_.path().empty()) return;
  std::error_code ec;
  const std::filesystem::path database = std::filesystem::absolute(db_->name(), ec);
  spool_.SetPath((ec ? std::filesystem::path(db_->name()) : database).string() + door_constants::kSpoolInfix +
                 std::to_string(data_id) + door_constants::kSpoolSuffix);
  DoorEventSpool::ReadBack back = spool_.Read();
  if (!back.error.empty()) NoteSpoolError(back.error);
  if (back.damaged != 0) {
    InfoLog("DoorTavo data_id:{} error: door event spool {}: {} damaged entries dropped (a write cut short)",
            static_cast<unsigned int>(data_id), spool_.path(), back.damaged);
  }
  // The run that wrote them may have been another device's with the same
  // file name: only this door's events are its own.
  std::deque<hxwpa31_event> kept;
  for (hxwpa31_event& event : back.events) {
    if (event.data_id == data_id) kept.push_back(std::move(event));
  }
  while (kept.size() > kMaxWaitingDoorEvents) kept.pop_front();
  if (!kept.empty()) {
    InfoLog("DoorTavo data_id:{} {} door events kept through the last stop; they are stored first",
            static_cast<unsigned int>(data_id), kept.size());
  }
  // A torn line would swallow the next append: the file is written afresh.
  if (back.damaged != 0 || kept.size() != back.events.size()) {
    std::string error;
    NoteSpoolError(spool_.Rewrite(kept, error) ? "" : error);
  }
  replayed_ = kept.size();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) waiting_door_events_.push_front(std::move(*it));
}

void DoorTavo::NoteStoreFailure(const char* what) {
  // The same fault again (a retry every round while it lasts) is no news:
  // its time stays that of its start, so the health is not republished.
  if (!store_health_.store_ok && store_health_.last_error == what) return;
  store_health_.last_error = what;
  store_health_.last_error_time = store::time_to_text(PluginClock::NowSecond()).value_or("");
  store_health_.store_ok = false;
}

void DoorTavo::NoteStoreSuccess() {
  store_health_.store_ok = true;
  PublishStoreHealth();
}

void DoorTavo::NoteFileChange() {
  std::string change = db_->take_file_change();
  if (change.empty()) return;
  InfoLog("DoorTavo data_id:{} error: event database {}", static_cast<unsigned int>(data_id), change);
  store_health_.file_change = std::move(change);
  store_health_.file_change_time = store::time_to_text(PluginClock::NowSecond()).value_or("");
  PublishStoreHealth();
}

void DoorTavo::NoteStored(std::size_t door_events, std::size_t records) {
  store_health_.stored_door_events += door_events;
  store_health_.stored_records += records;
  store_health_.last_stored_time = store::time_to_text(PluginClock::NowSecond()).value_or("");
  store_health_.last_stored_unix = static_cast<std::int64_t>(std::time(nullptr));
}

void DoorTavo::PublishStoreHealth() {
  store_health_.waiting_door_events = waiting_door_events_.size();
  if (store_health_ == published_health_) return;
  published_health_ = store_health_;
  Json::Value health(Json::objectValue);
  health["last_error"] = store_health_.last_error;
  health["last_error_time"] = store_health_.last_error_time;
  health["store_ok"] = store_health_.store_ok;
  health["refused_records"] = Json::UInt64(store_health_.refused_records);
  health["waiting_door_events"] = Json::UInt64(store_health_.waiting_door_events);
  health["file_change"] = store_health_.file_change;
  health["file_change_time"] = store_health_.file_change_time;
  health["stored_records"] = Json::UInt64(store_health_.stored_records);
  health["stored_door_events"] = Json::UInt64(store_health_.stored_door_events);
  health["failed_saves"] = Json::UInt64(store_health_.failed_saves);
  health["last_stored_time"] = store_health_.last_stored_time;
  health["last_stored_unix"] = Json::Int64(store_health_.last_stored_unix);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, health);
  SaveCache(std::to_string(data_id) + door_constants::kStoreHealthSuffix, text.data(),
            static_cast<unsigned int>(text.size()), 0);
}

void DoorTavo::LogUnsavedDoorEvents() {
  std::lock_guard<std::mutex> lock(store_mutex_);
  // In the spool they come back at the next start; without it they are lost.
  const char* fate = spool_.path().empty() || !spool_error_.empty() ? "" : " yet, kept for the next start";
  for (const hxwpa31_event& event : waiting_door_events_) {
    InfoLog("DoorTavo data_id:{} door event not stored{}: {}", static_cast<unsigned int>(event.data_id), fate,
            DescribeEvent(event));
  }
}

std::string DoorTavo::DescribeEvent(const hxwpa31_event& event) {
  std::string time;
  try {
    time = store::time_to_text(event.EventTime).value_or("not-a-date-time");
  } catch (const std::exception&) {
    time = "infinity";
  }
  return "time:" + time + " reader_channel:" + std::to_string(event.ReaderChannel) +
         " type:" + std::to_string(event.EventType) + " card:" + event.CardNo + " reason:" + event.Reason;
}
