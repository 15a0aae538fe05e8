#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include "door/command_table.h"
#include "host/tracing_line.h"
#include "tests/support/door_rig.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

std::string HexText(const unsigned char* p, std::size_t n) { return TracingLine::Hex(p, n); }

}  // namespace

TEST(DoorRig, RecordsAcknowledgementsOnTheLine) {
  DoorRig rig;
  rig.device->SendTwoByteAck();
  rig.device->SendOneByteAck();
  EXPECT_EQ(rig.line->Transcript(), "W4:26FA P150 W4:26 P150");
}

// Every head of the table, its letters and the check byte the controller
// expects: a typo in one letter shows up as a wrong check on the line.
TEST(CommandTable, HeadsAndChecksOfEveryCommand) {
  struct Row {
    unsigned char code;
    const char* letters;
    unsigned char check;
  };
  const Row rows[] = {
      {0xA0, "ABOUT!", 0xCC}, {0xA1, "GETSN!", 0xCB}, {0xA2, "MODELS", 0xBE}, {0xA3, "STIMER", 0xB7},
      {0xA4, "GTIMER", 0xA4}, {0xA5, "SETSET", 0xA5}, {0xA6, "GETSET", 0xB2}, {0xA7, "GETINF", 0xB0},
      {0xA8, "ADDLST", 0xA2}, {0xA9, "DELLST", 0xAF}, {0xAA, "CLRLST", 0xBC}, {0xAB, "COMPNY", 0xAD},
      {0xAC, "MESSAG", 0xA2}, {0xAD, "GETNUM", 0xAD}, {0xAE, "STOPSN", 0xAB}, {0xAF, "WARRAN", 0xB6},
      {0xB0, "RESET!", 0xC4}, {0xB1, "OPDOOR", 0xB8}, {0xB2, "CLRALM", 0xAF},
  };
  ASSERT_EQ(sizeof rows / sizeof rows[0], door_command::kCount);
  DoorRig rig;
  for (std::size_t i = 0; i < door_command::kCount; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.letters);
    // In code order, so index and code agree.
    EXPECT_EQ(door_command::kTable[i][0], row.code);
    const unsigned char* head = door_command::Head(row.code);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head[0], row.code);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head + 1), 6), row.letters);
    EXPECT_EQ(head[7], 0x00);

    rig.device->BuildFrame(row.code);
    unsigned char expected[10] = {0x09, row.code};
    std::memcpy(expected + 2, row.letters, 6);
    expected[8] = 0x00;
    expected[9] = row.check;
    EXPECT_EQ(HexText(rig.device->tx_buf_, 10), HexText(expected, 10));
  }
  EXPECT_EQ(door_command::Head(0x9F), nullptr);
  EXPECT_EQ(door_command::Head(0xB3), nullptr);
  EXPECT_EQ(door_command::Head(0x00), nullptr);
}

TEST(GenCheckNum, EndIndexIsExclusiveAndEmptyRangesGiveZero) {
  char buf[] = {0x01, 0x02, 0x04, 0x08, static_cast<char>(0xF0), 0x10};
  struct Case {
    int pos, len;
    unsigned char expected;
  };
  const Case cases[] = {
      {0, 6, 0xEF},  // all of it
      {0, 3, 0x07},  // len is an end index: bytes 0..2
      {1, 3, 0x06},  // not a count: bytes 1..2 only
      {0, 1, 0x01},  // a single byte is its own check
      {4, 5, 0xF0},  // high bit kept
      {3, 3, 0x00},  // empty range
      {5, 2, 0x00},  // reversed range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + ".." + std::to_string(c.len));
    EXPECT_EQ(static_cast<unsigned char>(DoorTavo::genCheckNum(buf, c.pos, c.len)), c.expected);
  }
}

// The clock block is plain binary, weekday 1 = Sunday, and the year byte is
// the low byte of year + 48 (wrapping at 2256 and below 2000).
TEST(ClockBlock, FieldsWeekdayAndYearByte) {
  struct Case {
    ptime at;
    const char* block;  // first 7 bytes; byte 7 is their XOR
  };
  const Case cases[] = {
      {ptime(date(2024, 3, 5), time_duration(14, 7, 9)), "18 03 05 03 0E 07 09"},    // Tuesday
      {ptime(date(2000, 1, 2), time_duration(0, 0, 0)), "00 01 02 01 00 00 00"},     // Sunday
      {ptime(date(2256, 1, 1), time_duration(23, 59, 59)), "00 01 01 03 17 3B 3B"},  // Tuesday
      {ptime(date(1999, 12, 31), time_duration(12, 0, 1)), "FF 0C 1F 06 0C 00 01"},  // Friday
      {ptime(date(2255, 12, 31), time_duration(1, 2, 3)), "FF 0C 1F 02 01 02 03"},   // Monday
      {ptime(date(2024, 3, 9), time_duration(8, 30, 0)), "18 03 09 07 08 1E 00"},    // Saturday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(boost::posix_time::to_simple_string(c.at));
    unsigned char block[8];
    DoorProbe::BuildClockBlock(c.at, block);
    const std::vector<unsigned char> fields = Hex(c.block);
    ASSERT_EQ(fields.size(), 7u);
    unsigned char expected[8] = {};
    for (std::size_t i = 0; i < 7; ++i) {
      expected[i] = fields[i];
      expected[7] ^= fields[i];
    }
    EXPECT_EQ(HexText(block, 8), HexText(expected, 8));
  }
  unsigned char block[8];
  DoorProbe::BuildClockBlock(ptime(date(2024, 3, 5), time_duration(14, 7, 9)), block);
  EXPECT_EQ(HexText(block, 8), "18 03 05 03 0E 07 09 1D");
}

// Every request as it goes out: address alone with mark parity, the rest with
// space parity, pauses exactly where the sequence has them.
TEST(WireSequence, RequestsByteExact) {
  struct Case {
    const char* name;
    void (*run)(DoorRig&);
    const char* transcript;
  };
  const Case cases[] = {
      {"poll", [](DoorRig& r) { EXPECT_EQ(r.device->RefreshStatus(), 1); }, "W3:05 P150 W4:00"},
      {"record request", [](DoorRig& r) { r.device->CallDoorRecord(); },
       "W3:05 P150 W4:09A7474554494E4600B0 P150 W4:0000 P150 W4:26"},
      {"poll reply with records waiting",
       [](DoorRig& r) {
         r.device->state_ = reply_state::kPollReply;
         EXPECT_EQ(r.Feed({0x02}), 1);
       },
       "P500 W3:05 P150 W4:09A7474554494E4600B0 P150 W4:0000 P150 W4:26"},
      {"clock setting",
       [](DoorRig& r) {
         r.device->poll_count_ = 1;
         EXPECT_EQ(r.Feed({0x00}), 1);
       },
       "W3:05 P150 W4:09A35354494D455200B7 P150 W4:180305030E07091D"},
      {"count reply acknowledged",
       [](DoorRig& r) {
         r.device->state_ = reply_state::kRecordCount;
         EXPECT_EQ(r.Feed(Hex("26 26 06 06 00 03 00")), 1);
       },
       "P500 W4:26FA P150"},
      {"item acknowledged", [](DoorRig& r) { r.device->SendTwoByteAck(); }, "W4:26FA P150"},
      {"last record acknowledged", [](DoorRig& r) { r.device->SendOneByteAck(); }, "W4:26 P150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    c.run(rig);
    EXPECT_EQ(rig.line->Transcript(), c.transcript);
  }
}

TEST(WireSequence, OpdoorFrame) {
  DoorRig rig;
  rig.device->BuildFrame(door_command::kOpdoor);
  EXPECT_EQ(HexText(rig.device->tx_buf_, 10), "09 B1 4F 50 44 4F 4F 52 00 B8");
}

// The address is the raw byte of the setting, high addresses included.
TEST(WireSequence, HighAddressGoesOutAsItsRawByte) {
  DoorRig rig(17, 200);
  EXPECT_EQ(rig.device->RefreshStatus(), 1);
  EXPECT_EQ(rig.line->Transcript(), "W3:C8 P150 W4:00");
}
