// The door's own line, as the port gets it from the door's type: it counts
// what the door sends and judges the first byte of each reply.
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "device_types/device_types.h"
#include "device_types/link_health.h"
#include "tests/support/fake_duplex_line.h"

namespace {

using qelhost::DeviceLine;
using qelhost::LinkFigures;
using qelhost::LinkHealth;
using std::chrono::seconds;

std::shared_ptr<DeviceLine> DoorLineOn(std::shared_ptr<FakeDuplexLine> port, LinkHealth* health) {
  const qelhost::DeviceType* door = qelhost::FindDeviceType("doortavo");
  if (door == nullptr) throw std::logic_error("no doortavo type");
  return door->WrapLine(std::move(port), health);
}

// The door's line sees its requests as the wire carries them.
TEST(DoorLine, CountsReadoutsAndClockSettingsAndJudgesTheFirstReplyByte) {
  auto port = std::make_shared<FakeDuplexLine>();
  LinkHealth health(seconds(30));
  std::shared_ptr<DeviceLine> made = DoorLineOn(port, &health);
  DeviceLine& line = *made;
  const unsigned char address = 5, poll = 0x00, ack = 0x26;
  const unsigned char getinf[] = {0x09, 0xA7, 'G', 'E', 'T', 'I', 'N', 'F', 0x00, 0xB0};
  const unsigned char stimer[] = {0x09, 0xA3, 'S', 'T', 'I', 'M', 'E', 'R', 0x00, 0xB7};
  const unsigned char empty_block[] = {0x00, 0x00};
  const unsigned char garbage[] = {0x15, 0x3F};
  const unsigned char count_reply[] = {0x26, 0x26, 0x06, 0x06, 0x00, 0x01, 0x00};
  const unsigned char header[] = {0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x05};

  // A poll: any reply byte answers it.
  line.Write(&address, 1, PARITY_MARK);
  line.Write(&poll, 1, PARITY_SPACE);
  EXPECT_FALSE(line.OnReply(garbage, sizeof garbage));
  // A record request: the trailing 26 is part of it; the count reply must
  // start with 26, and the items after the device's acknowledgements need not.
  line.Write(&address, 1, PARITY_MARK);
  line.Pause(150);
  line.Write(getinf, sizeof getinf, PARITY_SPACE);
  line.Write(empty_block, sizeof empty_block, PARITY_SPACE);
  line.Write(&ack, 1, PARITY_SPACE);
  EXPECT_FALSE(line.OnReply(count_reply, sizeof count_reply));
  line.Write(&ack, 1, PARITY_SPACE);
  EXPECT_FALSE(line.OnReply(header, sizeof header));
  // Only the first chunk of a reply is judged.
  line.Write(&address, 1, PARITY_MARK);
  line.Write(stimer, sizeof stimer, PARITY_SPACE);
  EXPECT_TRUE(line.OnReply(garbage, 1));
  EXPECT_FALSE(line.OnReply(garbage + 1, 1));

  const LinkFigures f = health.Figures();
  EXPECT_EQ(f.readouts, 1u);
  EXPECT_EQ(f.clock_settings, 1u);
  EXPECT_EQ(port->Transcript(),
            "W3:05 W4:00 W3:05 P150 W4:09A7474554494E4600B0 W4:0000 W4:26 W4:26 W3:05 W4:09A35354494D455200B7");

  // Muted, nothing reaches the port and nothing is counted.
  port->ClearTranscript();
  line.SetMuted(true);
  line.Write(&address, 1, PARITY_MARK);
  line.Pause(150);
  line.Write(getinf, sizeof getinf, PARITY_SPACE);
  line.SetMuted(false);
  EXPECT_EQ(port->Transcript(), "");
  EXPECT_EQ(health.Figures().readouts, 1u);
}

}  // namespace
