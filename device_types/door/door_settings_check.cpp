/*
 * Validates one door's settings from the outside in: the settings' keys, then appSetting, then the
 * address and the contact input. The first problem found throws, so later steps may rely on
 * earlier ones, such as app being an object. The texts saying what was expected are built once at
 * the top and shared by the messages.
 */
#include "device_types/door/door_settings_check.h"

#include <limits>

#include "device_types/device_type.h"
#include "door/door_constants.h"

namespace qelhost {
namespace {

using door_constants::kAppSetting;
using door_constants::kDiId;
using door_constants::kDoorId;

// A key set to null counts as missing.
bool Present(const Json::Value& object, const char* key) { return object.isMember(key) && !object[key].isNull(); }

std::string Channels(const std::set<int>& digital_inputs) {
  std::string text;
  // Channels are zero-based but shown as the file counts them: {0, 4} reads "1, 5".
  for (const int channel : digital_inputs) text += (text.empty() ? "" : ", ") + std::to_string(channel + 1);
  return text.empty() ? "none" : text;
}

std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

// Refuses every key of `object` but `allowed`: the device reads nothing
// else, so a misspelt key ("doorID") would leave the real one at its
// default.
void OnlyKeys(const Json::Value& object, const std::string& at, std::initializer_list<const char*> allowed,
              const std::string& expected) {
  for (const std::string& name : object.getMemberNames()) {
    bool known = false;
    for (const char* key : allowed) known = known || name == key;
    if (!known) throw SettingsError(at + "." + name + ": unknown key; expected " + expected);
  }
}

}  // namespace

void CheckDoorSettings(const Json::Value& settings, const std::string& where, const std::set<int>& digital_inputs) {
  const std::string at = where + "." + kAppSetting;
  const std::string both = "an object with " + Quoted(kDoorId) + " and " + Quoted(kDiId);
  const std::string bus_address = "the controller's bus address, an integer from 0 to 255";
  const std::string contact = "the door contact's input, an integer counted from 1";
  // Unknown keys are looked for before missing ones, so a misspelt key is reported by its own name
  // instead of as the absence of the right one.
  OnlyKeys(settings, where, {kAppSetting}, "only " + Quoted(kAppSetting) + ", " + both);
  if (!Present(settings, kAppSetting)) throw SettingsError(at + ": missing; expected " + both);
  const Json::Value& app = settings[kAppSetting];
  if (!app.isObject()) throw SettingsError(at + ": expected " + both);
  OnlyKeys(app, at, {kDoorId, kDiId},
           Quoted(kDoorId) + " (" + bus_address + ") or " + Quoted(kDiId) + " (" + contact + ")");

  if (!Present(app, kDoorId)) throw SettingsError(at + "." + kDoorId + ": missing; expected " + bus_address);
  const Json::Value& address = app[kDoorId];
  // isInt64 has to precede asInt64, which throws for a number out of its range. A whole number
  // written as 5.0 passes; 5.5 and "5" do not.
  if (!address.isIntegral() || !address.isInt64() || address.asInt64() < 0 || address.asInt64() > 255) {
    throw SettingsError(at + "." + kDoorId + ": expected " + bus_address);
  }

  const std::string inputs = " (inputs counted from 1: " + Channels(digital_inputs) + ")";
  if (!Present(app, kDiId)) {
    throw SettingsError(at + "." + kDiId + ": missing; expected " + contact + ", one of the unit's digital_inputs" +
                        inputs);
  }
  const Json::Value& input = app[kDiId];
  if (!input.isIntegral() || !input.isInt64() || input.asInt64() < 1) {
    throw SettingsError(at + "." + kDiId + ": expected " + contact);
  }
  // The range test guards the cast: 4294967297 - 1 is 4294967296, which a 32-bit int would
  // typically turn into 0 and so match the first input.
  if (input.asInt64() - 1 > std::numeric_limits<int>::max() ||
      digital_inputs.count(static_cast<int>(input.asInt64() - 1)) == 0) {
    throw SettingsError(at + "." + kDiId + ": input " + std::to_string(input.asInt64()) +
                        " is not one of the unit's digital_inputs" + inputs);
  }
}

}  // namespace qelhost
