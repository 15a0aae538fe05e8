// `qelhost ctl status`: a door's last block, decoded; where its settings keep
// its address.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_types/door/door_type.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(DoorType, TheDoorBlockIsDecodedFieldByField) {
  const struct {
    const char* name;
    Bytes block;
    Json::UInt data_id;
    int door_state;
    int poll_state;
    const char* time;  // null: no time
  } cases[] = {
      // data id 17 (little-endian), door open, polled, 2024-03-05 14:07:09
      {"open door", {0x11, 0, 0, 0, 0x01, 0x00, 0xE8, 0x07, 3, 5, 14, 7, 9}, 17, 1, 0, "2024-03-05 14:07:09"},
      // Straight after initialisation: state bytes 0xFF, no time yet.
      {"not yet read", {0x11, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}, 17, -1, 255, nullptr},
      {"large data id",
       {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xE8, 0x07, 12, 31, 23, 59, 59},
       0x12345678,
       0,
       0,
       "2024-12-31 23:59:59"},
      // A field out of range gives no time rather than a wrong one.
      {"month 13", {0x11, 0, 0, 0, 0, 0, 0xE8, 0x07, 13, 5, 14, 7, 9}, 17, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value v = qelhost::DecodeDoorBlock(c.block);
    EXPECT_EQ(v["block_data_id"].asUInt(), c.data_id);
    EXPECT_EQ(v["door_state"].asInt(), c.door_state);
    EXPECT_EQ(v["poll_state"].asInt(), c.poll_state);
    if (c.time) {
      EXPECT_EQ(v["time"].asString(), c.time);
    } else {
      EXPECT_TRUE(v["time"].isNull());
    }
    EXPECT_EQ(v["block"].asString().size(), 13u * 3 - 1);
  }
}

TEST(DoorType, OtherBlocksAreShownAsBytesOnly) {
  Json::Value v = qelhost::DecodeDoorBlock(Bytes{0x01, 0xAB});
  EXPECT_EQ(v["block"].asString(), "01 AB");
  EXPECT_FALSE(v.isMember("door_state"));
  EXPECT_FALSE(v.isMember("time"));
  EXPECT_EQ(qelhost::DecodeDoorBlock(Bytes{})["block"].asString(), "");
}

TEST(DoorType, TheAddressIsReadWhereTheSettingsKeepItAndOnlyAsAnInteger) {
  EXPECT_EQ(qelhost::DoorAddress(qelhost::DoorSettings(5, 1)).asInt(), 5);
  Json::Value text = qelhost::DoorSettings(5, 1);
  text["appSetting"]["doorId"] = "5";
  EXPECT_TRUE(qelhost::DoorAddress(text).isNull());
  EXPECT_TRUE(qelhost::DoorAddress(Json::Value(Json::objectValue)).isNull());
  // Asked of settings not checked yet, whatever their shape.
  Json::Value not_an_object(Json::objectValue);
  not_an_object["appSetting"] = "5";
  EXPECT_TRUE(qelhost::DoorAddress(not_an_object).isNull());
  EXPECT_TRUE(qelhost::DoorAddress(Json::Value("5")).isNull());
  EXPECT_EQ(qelhost::DoorDeviceType().AddressKey(), "appSetting.doorId");
  EXPECT_EQ(qelhost::DoorSettings(7, 2)["appSetting"]["diId"].asInt(), 2);
}

TEST(DoorType, BlockAndDoorContactAreTheDoorsCacheKeys) {
  EXPECT_EQ(qelhost::DoorCacheKeys(17), (std::set<std::string>{"17", "17:door_status"}));
}

// What the runner sees of the door through its DeviceType is these parts.
TEST(DoorType, TheDoorsDeviceTypeAnswersWithTheseParts) {
  const qelhost::DeviceType& door = qelhost::DoorDeviceType();
  EXPECT_STREQ(door.Name(), "doortavo");
  EXPECT_EQ(door.Address(qelhost::DoorSettings(7, 1)).asInt(), 7);
  EXPECT_TRUE(door.Address(Json::Value(Json::objectValue)).isNull());
  EXPECT_EQ(door.CacheKeys(18), qelhost::DoorCacheKeys(18));
  const Bytes block = {0x11, 0, 0, 0, 0x01, 0x00, 0xE8, 0x07, 3, 5, 14, 7, 9};
  EXPECT_EQ(door.DecodeBlock(block), qelhost::DecodeDoorBlock(block));
  EXPECT_EQ(door.RunReportSuffixes(), (std::vector<std::string>{":store_health", ":clock_health"}));
}

}  // namespace
