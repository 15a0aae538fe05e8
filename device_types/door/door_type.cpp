#include "device_types/door/door_type.h"

#include <cstring>
#include <optional>

#include "door/door_tavo_data.h"
#include "framework/ttime.h"
#include "host/tracing_line.h"
#include "store/time_text.h"

namespace qelhost {
namespace {

constexpr char kAppSetting[] = "appSetting";
constexpr char kDoorId[] = "doorId";
constexpr char kDiId[] = "diId";

}  // namespace

Json::Value DoorAddress(const Json::Value& settings) {
  const Json::Value& address = settings[kAppSetting][kDoorId];
  return address.isIntegral() ? address : Json::Value();
}

Json::Value DoorSettings(int address, int di_id) {
  Json::Value settings(Json::objectValue);
  settings[kAppSetting][kDoorId] = address;
  settings[kAppSetting][kDiId] = di_id;
  return settings;
}

std::set<std::string> DoorCacheKeys(unsigned int data_id) {
  const std::string key = std::to_string(data_id);
  return {key, key + ":door_status"};
}

Json::Value DecodeDoorBlock(const std::vector<unsigned char>& block) {
  Json::Value out(Json::objectValue);
  out["block"] = block.empty() ? std::string() : TracingLine::Hex(block.data(), block.size());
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
  out["time"] = time ? Json::Value(*time) : Json::Value();
  return out;
}

}  // namespace qelhost
