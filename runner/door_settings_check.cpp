/*
 * Walks every door on every port and throws at the first setting that is out of range or names an
 * input the unit lacks. Other device types, and doors without appSetting, are passed over.
 */
#include "runner/door_settings_check.h"

#include <limits>
#include <string>

#include <json/value.h>

namespace qelhost {
namespace {

// A key set to null counts as absent.
bool Present(const Json::Value& object, const char* key) { return object.isMember(key) && !object[key].isNull(); }

// The configuration keys inputs from 0 while diId counts from 1, so the message lists each key
// plus one.
std::string Channels(const RunnerConfig& config) {
  std::string text;
  for (const auto& input : config.digital_inputs) {
    text += (text.empty() ? "" : ", ") + std::to_string(input.first + 1);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

void CheckDoorSettings(const RunnerConfig& config) {
  for (const PortConfig& port : config.ports) {
    for (const DeviceConfig& device : port.devices) {
      if (device.type != kDoorType || !Present(device.settings, "appSetting")) continue;
      const std::string where = config.source + ": " + device.where + ".settings.appSetting";
      const Json::Value& app = device.settings["appSetting"];
      // Must precede the lookups below: JsonCpp throws its own error when a member is sought in a
      // string or number.
      if (!app.isObject()) throw ConfigError(where + ": expected an object with \"doorId\" and \"diId\"");
      if (Present(app, "doorId")) {
        const Json::Value& v = app["doorId"];
        // The type and range tests come before asInt64, which throws on text or a number too
        // large.
        if (!v.isIntegral() || !v.isInt64() || v.asInt64() < 0 || v.asInt64() > 255) {
          throw ConfigError(where + ".doorId: expected the controller's bus address, an integer from 0 to 255");
        }
      }
      if (Present(app, "diId")) {
        const Json::Value& v = app["diId"];
        if (!v.isIntegral() || !v.isInt64() || v.asInt64() < 1) {
          throw ConfigError(where + ".diId: expected the door contact's input, an integer counted from 1");
        }
        // Compared before the cast to int, which could otherwise wrap: 4294967297 less 1 would
        // become 0 and pass as the first input.
        if (v.asInt64() - 1 > std::numeric_limits<int>::max() ||
            config.digital_inputs.count(static_cast<int>(v.asInt64() - 1)) == 0) {
          throw ConfigError(where + ".diId: input " + std::to_string(v.asInt64()) +
                            " is not one of the unit's digital_inputs (inputs counted from 1: " + Channels(config) +
                            ")");
        }
      }
    }
  }
}

}  // namespace qelhost
