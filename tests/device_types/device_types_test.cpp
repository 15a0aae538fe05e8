// The registry of device types: the door found by its name, a type the host
// does not know found as none, and what the registry builds from the types.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "device_types/device_line.h"
#include "device_types/device_types.h"
#include "tests/support/fake_duplex_line.h"

namespace {

using qelhost::DeviceType;
using qelhost::FindDeviceType;

TEST(DeviceTypes, TheDoorIsFoundByItsNameAndNothingElseIs) {
  const DeviceType* door = FindDeviceType("doortavo");
  ASSERT_NE(door, nullptr);
  EXPECT_STREQ(door->Name(), "doortavo");
  for (const char* unknown : {"", "other", "DoorTavo", "doortavo ", "door"}) {
    EXPECT_EQ(FindDeviceType(unknown), nullptr) << '"' << unknown << '"';
  }
  for (const DeviceType* type : qelhost::DeviceTypes()) EXPECT_EQ(FindDeviceType(type->Name()), type);
}

TEST(DeviceTypes, ADoorsReportsOnThisRunAreKnownByTheirSuffix) {
  const struct {
    const char* key;
    bool report;
  } cases[] = {
      {"17:store_health", true}, {"17:clock_health", true},    {"17:door_status", false}, {"17", false},
      {"store_health", false},   {"17:store_health:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qelhost::IsRunReportKey(c.key), c.report) << c.key;
}

// A door's block whose time stamp alone moved may wait for the file; under
// a key no device stamps every round, every change counts.
TEST(DeviceTypes, TheCacheChangeTestAsksTheTypeOfTheKey) {
  const DeviceType* door = FindDeviceType("doortavo");
  ASSERT_NE(door, nullptr);
  std::map<std::string, const DeviceType*> stamped;
  for (const std::string& key : door->CacheKeys(17)) stamped[key] = door;
  const FileCache::ChangeTest matters = qelhost::CacheChangeTest(stamped);
  const std::string block(13, '\0');
  std::string new_time = block;
  new_time[12] = 9;
  std::string new_state = block;
  new_state[4] = 1;
  EXPECT_FALSE(matters("17", block, new_time));
  EXPECT_TRUE(matters("17", block, new_state));
  EXPECT_FALSE(matters("17", block, block));
  EXPECT_TRUE(matters("18", block, new_time)) << "no device stamps key 18";
  EXPECT_TRUE(matters("17:door_status", "0", "1"));
}

// The line a device of a type the host does not know gets: it passes
// everything on, keeps quiet when muted, and judges no reply.
TEST(DeviceTypes, APlainDeviceLineJudgesNothing) {
  auto port = std::make_shared<FakeDuplexLine>();
  qelhost::DeviceLine line(port);
  const unsigned char address = 5;
  const unsigned char stimer[] = {0x09, 0xA3, 'S', 'T', 'I', 'M', 'E', 'R', 0x00, 0xB7};
  const unsigned char garbage[] = {0x15};
  line.Write(&address, 1, PARITY_MARK);
  line.Write(stimer, sizeof stimer, PARITY_SPACE);
  EXPECT_FALSE(line.OnReply(garbage, sizeof garbage));
  line.SetMuted(true);
  line.Write(&address, 1, PARITY_MARK);
  line.Pause(100);
  line.SetMuted(false);
  line.Pause(20);
  EXPECT_EQ(port->Transcript(), "W3:05 W4:09A35354494D455200B7 P20");
}

}  // namespace
