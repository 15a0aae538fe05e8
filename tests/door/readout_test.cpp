#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/support/door_rig.h"
#include "tests/support/round_counter.h"

namespace {

// What the controller says during one readout, unit by unit, and what the
// device must answer after each unit.
struct Unit {
  const char* bytes;
  int result;        // process() on the unit's last chunk
  const char* sent;  // everything written after the unit is complete
};

const Unit kReadout[] = {
    {"02", 1, "P500 W3:05 P150 W4:09A7474554494E4600B0 P150 W4:0000 P150 W4:26"},
    {"26 26 06 06 00 04 5C", 1, "P500 W4:26FA P150"},
    {"FA FA FA 18 03 05", 1, "W4:26FA P150"},
    {"00 12 D6 87 0E 07", 1, "W4:26FA P150"},  // a normal swipe, card 1234567
    {"22 00 00 2A 09 1E", 1, "W4:26FA P150"},  // anti-passback, card 42
    {"92 F2 00 00 09 1F", 1, "W4:26FA P150"},  // remote opening: no card
    {"FA FA FA 18 03 04", 1, "W4:26FA P150"},
    {"51 01 00 00 17 05", 0, "W4:26 P150"},  // last, under the day before
};

struct Expected {
  const char* time;
  const char* card;
  const char* reason;
  int type;
};

const Expected kRows[] = {
    {"2024-03-05 14:07:00", "1234567", "正常打卡", 1},
    {"2024-03-05 09:30:00", "42", "潜回禁止", 12},
    {"2024-03-05 09:31:00", "", "远程开门-门禁控制器事件", 4},
    {"2024-03-04 23:05:00", "65536", "不在授权时区打卡", 15},
};

// Splits `bytes` into chunks of the sizes in `pattern`, used in turn.
std::vector<std::vector<unsigned char>> Chunks(const std::vector<unsigned char>& bytes,
                                               const std::vector<std::size_t>& pattern) {
  std::vector<std::vector<unsigned char>> chunks;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    const std::size_t n = std::min(pattern[i % pattern.size()], bytes.size() - at);
    chunks.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  return chunks;
}

}  // namespace

// A whole readout as the host drives it: poll, reply with records waiting,
// count, items, each acknowledged; every unit arriving whole or in odd pieces.
TEST(Readout, EndToEndInWholeAndSplitChunks) {
  const std::vector<std::vector<std::size_t>> patterns = {{64}, {1}, {2}, {3, 1}, {5}, {1, 4, 2}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE("chunk pattern starting " + std::to_string(pattern[0]) + " of " + std::to_string(pattern.size()));
    DoorRig rig;
    auto rounds = CountRounds(rig);
    // A pending request is cleared by the end of a readout.
    rig.device->ctrl_pending_ = 1;
    rig.device->last_round_time_ = rig.now - boost::posix_time::seconds(60);
    ASSERT_EQ(rig.device->RefreshStatus(), 1);
    EXPECT_EQ(rig.line->Transcript(), "W3:05 P150 W4:00");
    rig.line->Clear();

    for (const Unit& unit : kReadout) {
      SCOPED_TRACE(unit.bytes);
      const auto chunks = Chunks(Hex(unit.bytes), pattern);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const int result = rig.Feed(chunks[i]);
        if (i + 1 < chunks.size()) {
          ASSERT_EQ(result, 1);
          ASSERT_EQ(rig.line->Transcript(), "") << "answered before the unit was complete";
        } else {
          EXPECT_EQ(result, unit.result);
        }
      }
      EXPECT_EQ(rig.line->Transcript(), unit.sent);
      rig.line->Clear();
    }

    EXPECT_EQ(rig.device->state_, reply_state::kPollReply);
    EXPECT_EQ(rig.device->ctrl_pending_, 0);
    EXPECT_EQ(rig.device->record_count_, 0);
    EXPECT_EQ(rig.device->poll_count_, 0);  // a reply with records does not count
    EXPECT_EQ(rounds->published, 1);

    const auto rows = rig.Rows();
    ASSERT_EQ(rows.size(), std::size(kRows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      EXPECT_EQ(rows[i].data_id, 17);
      EXPECT_TRUE(rows[i].EventTime.has_value());
      EXPECT_EQ(rows[i].EventTime, kRows[i].time);
      EXPECT_EQ(rows[i].CardNo, kRows[i].card);
      EXPECT_EQ(rows[i].Reason, kRows[i].reason);
      EXPECT_EQ(rows[i].EventType, kRows[i].type);
      EXPECT_EQ(rows[i].ReaderChannel, 5);
    }
  }
}

// After the readout the next round is an ordinary poll: the accumulation is
// empty and the poll reply is read from its first byte.
TEST(Readout, NextRoundStartsClean) {
  DoorRig rig;
  auto rounds = CountRounds(rig);
  rig.device->RefreshStatus();
  for (const Unit& unit : kReadout) rig.Feed(Hex(unit.bytes));
  ASSERT_EQ(rounds->published, 1);
  rig.line->Clear();
  ASSERT_EQ(rig.device->RefreshStatus(), 1);
  EXPECT_EQ(rig.Feed({0x00}), 0);
  EXPECT_EQ(rounds->published, 2);
  EXPECT_EQ(rig.device->poll_count_, 1);
  EXPECT_EQ(rig.line->Transcript(), "W3:05 P150 W4:00");
}

// A controller that answers the record request with garbage: no readout, the
// exchange ends and the next poll goes out as usual.
TEST(Readout, GarbledCountReplyAbandonsTheReadout) {
  DoorRig rig;
  auto rounds = CountRounds(rig);
  rig.device->RefreshStatus();
  rig.line->Clear();
  EXPECT_EQ(rig.Feed({0x02}), 1);
  EXPECT_EQ(rig.line->Transcript(), std::string("P500 ") + kGetinf);
  rig.line->Clear();
  EXPECT_EQ(rig.Feed(Hex("15 15 15 15 15 15 15")), 0);
  EXPECT_EQ(rounds->published, 1);
  EXPECT_EQ(rig.line->Transcript(), "");
  EXPECT_EQ(rig.device->RefreshStatus(), 1);
  EXPECT_EQ(rig.device->state_, reply_state::kPollReply);
  EXPECT_TRUE(rig.Rows().empty());
}
