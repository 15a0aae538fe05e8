/*
 * Constructs one door device and checks its type string.
 */
#include <gtest/gtest.h>

#include "door/door_tavo.h"
#include "tests/support/temp_dir.h"

// Declared first, dir outlives device.
TEST(Smoke, DoorDeviceConstructs) {
  TempDir dir;
  DoorTavo device;
  EXPECT_EQ(device.DeviceType(), "doortavo");
}
