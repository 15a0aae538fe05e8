#pragma once

#include <set>
#include <string>

#include <json/value.h>

namespace qelhost {

// A door's settings as the device reads them, refused where the device would
// silently do something else than the file says:
//   appSetting  required, an object, and the settings' only key (the device
//               reads nothing else);
//   doorId      required, an integer from 0 to 255: without it the device
//               polls address 0, and it keeps only the low 8 bits, so 300
//               would drive the controller at address 44;
//   diId        required, an integer from 1 whose input (diId - 1) is one of
//               `digital_inputs` (zero-based channels): without it, or with
//               any other input, the contact is never followed;
//   any other key inside appSetting is refused naming the two it may hold,
//   so that a misspelt "doorID" is not read as no address at all.
// Text where a number belongs ("five") is refused here rather than thrown
// by the device at start. `where` names the settings in the file; throws
// SettingsError naming the key after it and what it may be.
void CheckDoorSettings(const Json::Value& settings, const std::string& where, const std::set<int>& digital_inputs);

}  // namespace qelhost
