// Arbitrary settings (and a cached block) for a door device's InitSetting.
// Input layout: byte 0 gives the cached block (bits 0-4 its length, 0 for
// none; bit 5 sets its door-state byte), the rest is the settings' JSON
// text. Whatever the settings: no crash; the result is 1 or a JsonCpp
// conversion error; nothing goes on the line; the block starts with the data
// id unless a cached block of 13 bytes or more replaced it; and without an
// "appSetting" object the address and the contact input stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "framework/qel_controller.h"
#include "tests/support/door_probe.h"
#include "tests/support/recording_line.h"

namespace {

constexpr unsigned int kDataId = 17;
constexpr char kUnsetAddress = 0x7B;
constexpr int kUnsetInput = -77;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cached_len = data[0] & 0x1F;
  Json::Value settings;
  Json::Reader reader;
  try {
    const char* text = reinterpret_cast<const char*>(data) + 1;
    if (!reader.parse(text, text + size - 1, settings, false)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // nesting too deep for the reader: no settings the host could hand over
  }

  auto controller = std::make_shared<QelController>();
  std::string cached(cached_len, '\x5A');
  if (cached_len > 4) cached[4] = (data[0] & 0x20) ? '\xFF' : '\0';
  if (cached_len > 0) controller->cache().Put(std::to_string(kDataId), cached);
  auto line = std::make_shared<RecordingLine>();
  DoorProbe device;  // its database is opened only by a save, and none happens here
  device.AttachLine(line);
  device.door_addr_ = kUnsetAddress;
  device.di_id_ = kUnsetInput;

  int result = 0;
  bool threw = false;
  try {
    result = device.Init(controller, kDataId, settings);
  } catch (const Json::Exception&) {
    threw = true;
  }
  if (!line->Transcript().empty()) std::abort();
  if (threw) return 0;
  if (result != 1) std::abort();
  if (device.cache_key_ != "17:door_status") std::abort();
  const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
  const bool app_read = app.isObject();
  if (!app_read && (device.door_addr_ != kUnsetAddress || device.di_id_ != kUnsetInput)) std::abort();
  const bool from_cache = app_read && cached_len >= 13;
  if (from_cache) {
    if (std::memcmp(&device.door_data_, cached.data(), 13) != 0) std::abort();
    if (device.door_open_ != (device.door_data_.door_state != 0)) std::abort();
  } else {
    if (device.door_data_.data_id != kDataId || device.door_open_) std::abort();
    if (static_cast<unsigned char>(device.door_data_.door_state) != 0xFF || device.door_data_.poll_state != 0xFF)
      std::abort();
  }
  return 0;
}
