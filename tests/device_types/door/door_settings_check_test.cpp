// A door's settings as the device reads them, checked through the door's
// type: what the device would silently misread is refused, naming the key.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "device_types/device_types.h"
#include "runner/json_text.h"

namespace {

TEST(DoorSettingsCheck, WhatTheDeviceWouldMisreadIsRefusedNamingTheKey) {
  // Each expected error is this prefix followed by the case's own text, so the message has to lead
  // from the file down to the key.
  const std::string where = "site.json: ports[0].devices[0].settings";
  const std::string bus_address = ".appSetting.doorId: expected the controller's bus address, an integer from 0 to 255";
  const std::string no_address =
      ".appSetting.doorId: missing; expected the controller's bus address, an integer from 0 to 255";
  const std::string contact = ".appSetting.diId: expected the door contact's input, an integer counted from 1";
  // The check is handed the inputs counted from 0, as {0, 1}, but names them counted from 1, hence
  // 1 and 2 here.
  const std::string inputs = " (inputs counted from 1: 1, 2)";
  const std::string no_contact =
      ".appSetting.diId: missing; expected the door contact's input, an integer counted from 1, one of the unit's "
      "digital_inputs" +
      inputs;
  const std::string not_an_input = " is not one of the unit's digital_inputs" + inputs;
  const std::string both = R"(an object with "doorId" and "diId")";
  const std::string app_keys =
      R"(: unknown key; expected "doorId" (the controller's bus address, an integer from 0 to 255) or "diId" )"
      "(the door contact's input, an integer counted from 1)";
  const struct {
    const char* settings;
    // One error is thrown per check, so the order shows. Unknown keys come before missing ones:
    // doorID is reported as unknown, not doorId as missing. The address comes before the contact:
    // an empty appSetting names only doorId. Null counts as missing. Large numbers are refused,
    // not cut to fit: 4294967297 is 2^32 + 1, which in 32 bits would pass as input 1, and 256 in
    // one byte would pass as address 0.
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"appSetting": {"doorId": 0, "diId": 1}})", ""},
      {R"({"appSetting": {"doorId": 255, "diId": 2}})", ""},
      // Without an address the device polls address 0; without a contact
      // it follows none.
      {R"({"appSetting": {"doorId": null, "diId": null}})", no_address},
      {R"({"appSetting": {"diId": 1}})", no_address},
      {R"({"appSetting": {"doorId": 5}})", no_contact},
      {R"({"appSetting": {"doorId": 5, "diId": null}})", no_contact},
      {R"({"appSetting": {}})", no_address},
      {R"({"appSetting": null})", ".appSetting: missing; expected " + both},
      {R"({})", ".appSetting: missing; expected " + both},
      // A misspelt key would leave the real one unread.
      {R"({"appSetting": {"doorID": 5, "diId": 1}})", ".appSetting.doorID" + app_keys},
      {R"({"appSetting": {"doorId": 5, "diId": 1, "mode": 2}})", ".appSetting.mode" + app_keys},
      {R"({"appsetting": {"doorId": 5, "diId": 1}})",
       R"(.appsetting: unknown key; expected only "appSetting", )" + both},
      {R"({"appSetting": {"doorId": 5, "diId": 1}, "extra": 1})",
       R"(.extra: unknown key; expected only "appSetting", )" + both},
      {R"({"appSetting": {"doorId": 256, "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": 300, "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": -1, "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": 5.5, "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": "five", "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": 18446744073709551615, "diId": 1}})", bus_address},
      {R"({"appSetting": {"doorId": 5, "diId": 0}})", contact},
      {R"({"appSetting": {"doorId": 5, "diId": -3}})", contact},
      {R"({"appSetting": {"doorId": 5, "diId": true}})", contact},
      {R"({"appSetting": {"doorId": 5, "diId": 9}})", ".appSetting.diId: input 9" + not_an_input},
      {R"({"appSetting": {"doorId": 5, "diId": 4294967297}})", ".appSetting.diId: input 4294967297" + not_an_input},
      {R"({"appSetting": "five"})", ".appSetting: expected " + both},
      {R"({"appSetting": [5, 1]})", ".appSetting: expected " + both},
  };
  const qelhost::DeviceType* door = qelhost::FindDeviceType("doortavo");
  ASSERT_NE(door, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Json::Value settings;
    std::string parse_error;
    ASSERT_TRUE(qelhost::ParseJsonText(c.settings, settings, parse_error)) << parse_error;
    try {
      door->CheckSettings(settings, where, {0, 1});
      // Reached only when nothing was thrown, so a case that expects an error fails here and shows
      // its text.
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const qelhost::SettingsError& e) {
      // A case meant to be accepted fails here if it throws, because its empty error would need a
      // message that is the bare prefix. An exception of another type is not caught and fails the
      // test as well.
      EXPECT_EQ(e.what(), where + c.error);
    }
  }
}

// The inputs listed are the unit's own: with none configured, every contact
// is refused, and the text says so.
TEST(DoorSettingsCheck, WithoutDigitalInputsEveryContactIsRefused) {
  const qelhost::DeviceType* door = qelhost::FindDeviceType("doortavo");
  ASSERT_NE(door, nullptr);
  Json::Value settings;
  // A valid address, so that the contact is the one thing left to refuse.
  settings["appSetting"]["doorId"] = 5;
  settings["appSetting"]["diId"] = 1;
  try {
    door->CheckSettings(settings, "s", {});
    // Without this a check that threw nothing would skip the comparison in the handler and pass.
    ADD_FAILURE() << "accepted";
  } catch (const qelhost::SettingsError& e) {
    EXPECT_STREQ(e.what(),
                 "s.appSetting.diId: input 1 is not one of the unit's digital_inputs (inputs counted from 1: none)");
  }
  // The contact is matched against the input's number, not its place in the list: 3 counted from 1
  // is input 2 counted from 0, accepted although the list has a single entry.
  settings["appSetting"]["diId"] = 3;
  EXPECT_NO_THROW(door->CheckSettings(settings, "s", {2}));
}

}  // namespace
