/*
 * Sends a two-byte and then a one-byte acknowledgement and checks the line's transcript.
 */
#include <gtest/gtest.h>

#include "door/command_table.h"
#include "tests/support/door_rig.h"

TEST(DoorRig, RecordsAcknowledgementsOnTheLine) {
  DoorRig rig;
  rig.device->SendTwoByteAck();
  rig.device->SendOneByteAck();
  EXPECT_EQ(rig.line->Transcript(), "W4:26FA P150 W4:26 P150");
}
