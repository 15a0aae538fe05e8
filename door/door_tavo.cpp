/*
 * Sets the device up and publishes its door block when a round ends. The constructor gives the
 * members neutral values; InitSetting then needs data_id, which names the cache entries and the
 * spool, and lays the settings and the last cached block over the defaults.
 */
#include "door/door_tavo.h"

#include <cstring>

#include "device/plugin_clock.h"
#include "door/door_constants.h"
#include "door/protocol_bytes.h"
#include "framework/ttime.h"

DoorTavo::DoorTavo()
    : send_delay_ms_(door_constants::kSendDelayMs),
      record_count_(0),
      state_(reply_state::kPollReply),
      poll_count_(0),
      door_open_(false),
      ack_byte_(static_cast<char>(door_command::kAck)),
      end_byte_(door_command::kEnd) {
  device_type_ = door_constants::kDeviceType;
  baud_rate_ = 9600;
  std::memset(&door_data_, 0, sizeof door_data_);
  std::memset(&record_tm_, 0, sizeof record_tm_);
  db_ = std::make_shared<store::database>("QelDevice.db", SQLITE_OPEN_READWRITE, true, "");
}

// A clean stop: what the store never took is at least in the log.
DoorTavo::~DoorTavo() { LogUnsavedDoorEvents(); }

int DoorTavo::InitSetting(const Json::Value& settings) {
  door_data_.data_id = data_id;
  // 0xFF is -1 as a signed byte, neither kContactClosed nor kContactOpen: no reading yet.
  door_data_.door_state = static_cast<std::int8_t>(0xFF);
  door_data_.poll_state = 0xFF;
  cache_key_ = std::to_string(data_id) + door_constants::kDoorStatusSuffix;

  const Json::Value& app = settings[door_constants::kAppSetting];
  if (!app.isNull() && app.isObject()) {
    if (!app[door_constants::kDoorId].isNull()) door_addr_ = static_cast<char>(app[door_constants::kDoorId].asInt());
    if (!app[door_constants::kDiId].isNull()) {
      di_id_ = app[door_constants::kDiId].asInt();
      // Settings count inputs from 1, the device from 0: 2 becomes 1 and 1 becomes 0, while 0
      // stays 0.
      if (di_id_ > 0) di_id_ -= 1;
    }
    std::string cached;
    // A shorter entry is ignored, as copying it would read past its end. Restoring door_open_
    // keeps a door that stayed open over a restart from being recorded as opening again.
    if (GetCacheValue(std::to_string(data_id), cached) && cached.size() >= sizeof door_data_) {
      std::memcpy(&door_data_, cached.data(), sizeof door_data_);
      door_open_ = door_data_.door_state != 0;
    }
  }
  // The data id names the spool: what the last run left there is stored first.
  LoadSpool();
  return 1;
}

void DoorTavo::RoundDone() {
  const ttime_t packed = get_ttime(PluginClock::NowSecond());
  std::memcpy(door_data_.time, packed.data(), sizeof door_data_.time);
  SendSP(kDoorBlockCode, reinterpret_cast<const unsigned char*>(&door_data_), sizeof door_data_, false);
  Reset();
}
