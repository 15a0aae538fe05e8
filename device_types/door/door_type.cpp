/*
 * Gives the host its view of door devices: one stateless object forwards settings checks, cache
 * questions, line wrapping and card requests to the door's own helpers. The newest event is
 * fetched through the event query and put into a line of text here. The free functions after it
 * read the address out of settings, build settings, name the cache keys and decode a published
 * block, and they work without the object.
 */
#include "device_types/door/door_type.h"

#include <cstring>
#include <optional>

#include "device_types/door/door_block_change.h"
#include "device_types/door/door_card_requests.h"
#include "device_types/door/door_line.h"
#include "device_types/door/door_settings_check.h"
#include "device_types/door/event_reader.h"
#include "door/door_tavo_data.h"
#include "framework/ttime.h"
#include "host/tracing_line.h"
#include "store/time_text.h"

namespace qelhost {
namespace {

using door_constants::kAppSetting;
using door_constants::kDiId;
using door_constants::kDoorId;

class DoorType final : public DeviceType {
 public:
  const char* Name() const override { return door_constants::kDeviceType; }
  void CheckSettings(const Json::Value& settings, const std::string& where,
                     const std::set<int>& digital_inputs) const override {
    CheckDoorSettings(settings, where, digital_inputs);
  }
  Json::Value Address(const Json::Value& settings) const override { return DoorAddress(settings); }
  std::string AddressKey() const override { return std::string(kAppSetting) + "." + kDoorId; }
  std::set<std::string> CacheKeys(unsigned int data_id) const override { return DoorCacheKeys(data_id); }
  bool CacheChangeMatters(const std::string& before, const std::string& after) const override {
    return DoorBlockChanged(before, after);
  }
  std::vector<std::string> RunReportSuffixes() const override {
    return {door_constants::kStoreHealthSuffix, door_constants::kClockHealthSuffix};
  }
  Json::Value DecodeBlock(const std::vector<unsigned char>& block) const override { return DecodeDoorBlock(block); }
  std::shared_ptr<DeviceLine> WrapLine(std::shared_ptr<SerialLine> port, LinkHealth* health) const override {
    // DoorLine keeps the bare health pointer, so the LinkHealth must outlive the line returned
    // here.
    return std::make_shared<DoorLine>(std::move(port), health);
  }
  std::optional<std::string> LastEventText(const std::string& database) const override {
    EventFilter newest;
    newest.limit = 1;  // by id: the one saved last
    std::vector<StoredEvent> rows;
    try {
      rows = QueryEvents(database, newest);
    } catch (const std::exception&) {
      // No database yet, or it cannot be read now: no event to show.
    }
    // A failed query leaves rows empty, so it ends here just like a database without events.
    if (rows.empty()) return std::nullopt;
    const StoredEvent& e = rows.back();
    std::string text =
        "last event " + e.EventTime.value_or("(no time)") + " door " + std::to_string(e.data_id) + " " + e.Reason;
    if (!e.CardNo.empty()) text += " card " + e.CardNo;
    return text;
  }
  const CardRequests* Cards() const override { return &DoorCardRequests(); }
};

}  // namespace

const DeviceType& DoorDeviceType() {
  // Built on first use, so DeviceTypes can take its address whatever the order in which files are
  // initialised.
  static const DoorType type;
  return type;
}

Json::Value DoorAddress(const Json::Value& settings) {
  // Asked before the settings are checked: any shape may come here.
  if (!settings.isObject() || !settings[kAppSetting].isObject()) return Json::Value();
  const Json::Value& address = settings[kAppSetting][kDoorId];
  // No range is applied here: 300 comes back as 300, while the text "17" or a missing address
  // gives null.
  return address.isIntegral() ? address : Json::Value();
}

Json::Value DoorSettings(int address, int di_id) {
  Json::Value settings(Json::objectValue);
  // Indexing the empty object creates appSetting as a nested object. The values go in unchecked,
  // and di_id counts from 1 as in the file.
  settings[kAppSetting][kDoorId] = address;
  settings[kAppSetting][kDiId] = di_id;
  return settings;
}

std::set<std::string> DoorCacheKeys(unsigned int data_id) {
  const std::string key = std::to_string(data_id);
  // For data id 17 these are "17" itself and "17" followed by the door status suffix.
  return {key, key + door_constants::kDoorStatusSuffix};
}

Json::Value DecodeDoorBlock(const std::vector<unsigned char>& block) {
  Json::Value out(Json::objectValue);
  out["block"] = block.empty() ? std::string() : TracingLine::Hex(block.data(), block.size());
  // A block of another size cannot be laid over the struct, so the status shows its raw bytes
  // only.
  if (block.size() != sizeof(DoorTavo_Data_t)) return out;
  // Copied out, never cast in place: the struct is packed and the vector's
  // bytes carry no alignment promise for its fields.
  DoorTavo_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  out["block_data_id"] = static_cast<Json::UInt>(data.data_id);
  out["door_state"] = static_cast<int>(data.door_state);
  out["poll_state"] = static_cast<int>(data.poll_state);
  ttime_t packed;
  static_assert(sizeof packed == sizeof data.time, "the block's time is one packed ttime_t");
  std::memcpy(packed.data(), data.time, sizeof data.time);
  std::optional<std::string> time = store::time_to_text(ttime_to_ptime(packed));
  // The member is there either way; null marks a stamp that could not be turned into text.
  out["time"] = time ? Json::Value(*time) : Json::Value();
  return out;
}

}  // namespace qelhost
