#include <ctime>
#include <mutex>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "device/plugin_clock.h"
#include "door/door_constants.h"
#include "door/door_tavo.h"
#include "store/time_text.h"

void DoorTavo::KeepWaitingDoorEvent(const hxwpa31_event& event) {
  if (waiting_door_events_.size() >= kMaxWaitingDoorEvents) {
    InfoLog("DoorTavo data_id:{} door event dropped, {} waiting: {}", static_cast<unsigned int>(data_id),
            waiting_door_events_.size(), DescribeEvent(waiting_door_events_.front()));
    waiting_door_events_.pop_front();
  }
  waiting_door_events_.push_back(event);
  PublishStoreHealth();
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
  for (const hxwpa31_event& event : waiting_door_events_) {
    InfoLog("DoorTavo data_id:{} door event not stored: {}", static_cast<unsigned int>(event.data_id),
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
