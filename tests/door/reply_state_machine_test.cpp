#include <gtest/gtest.h>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "door/clock_sanity.h"
#include "door/reply_state.h"
#include "tests/support/door_rig.h"
#include "tests/support/round_counter.h"

namespace {

const char kStimer[] = "W3:05 P150 W4:09A35354494D455200B7 P150 W4:180305030E07091D";

// A device on the rig whose ended exchanges are counted.
struct Machine {
  explicit Machine(int state = reply_state::kPollReply) : rounds(CountRounds(rig)) { rig.device->state_ = state; }
  DoorProbe& dev() { return *rig.device; }
  std::string Sent() {
    std::string t = rig.line->Transcript();
    rig.line->Clear();
    return t;
  }

  DoorRig rig;
  std::shared_ptr<CountingController> rounds;
};

// One step of a scripted exchange: bytes in, what process() answers, whether
// the exchange has been concluded with a publication so far, what went out.
struct Step {
  const char* in;
  int result;
  int rounds;
  const char* sent;
};

void RunSteps(Machine& m, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].in);
    EXPECT_EQ(m.rig.Feed(Hex(steps[i].in)), steps[i].result);
    EXPECT_EQ(m.rounds->published, steps[i].rounds);
    EXPECT_EQ(m.Sent(), steps[i].sent);
  }
}

// A swipe record that cannot be genuine, offered again and again as a
// controller that was not answered does: unanswered (and the exchange left
// open) until its last sighting, which is `last`.
void RunSuspect(Machine& m, const Step& last) {
  for (int i = 1; i < DoorTavo::kSuspectRecordSightings; ++i) {
    RunSteps(m, {{last.in, 1, m.rounds->published, ""}});
  }
  RunSteps(m, {last});
}

}  // namespace

// --- Receive accumulation ---------------------------------------------------

TEST(Accumulation, AppendsUpTo4096AndDropsWhatWouldPassIt) {
  Machine m(2);  // a state without a rule: bytes are only collected
  std::vector<unsigned char> big(4096, 0xAB);
  EXPECT_EQ(m.rig.Feed(big), 1);
  EXPECT_EQ(m.dev().rx_len_, 4096u);
  EXPECT_EQ(m.rounds->published, 0);
  EXPECT_EQ(m.rig.Feed({0x01}), 0);
  EXPECT_EQ(m.rounds->published, 1);
  EXPECT_EQ(m.rounds->last_code, 5001);
  EXPECT_EQ(m.rounds->last_len, 13u);
  EXPECT_EQ(m.dev().rx_buf_[4095], 0xAB);
  EXPECT_EQ(m.Sent(), "");
}

TEST(Accumulation, OverflowBoundaries) {
  struct Case {
    unsigned int rx_len;
    unsigned int len;
    int result;
  };
  const Case cases[] = {
      {0, 4096, 1},           {1, 4095, 1}, {1, 4096, 0},        {4096, 0, 1},
      {4096, 1, 0},           {0, 4097, 0}, {1, 0xFFFFFFFFu, 0},  // would wrap to 0 in 32 bits
      {4000, 0xFFFFF060u, 0},                                     // 4000 + len wraps to 0
      {0, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rx_len) + " + " + std::to_string(c.len));
    Machine m(2);
    m.dev().rx_len_ = c.rx_len;
    // Only as many real bytes as fit: a check that lets a huge length
    // through reads far past this buffer and writes past rx_buf_.
    std::vector<unsigned char> bytes(c.len <= 4096 ? c.len : 16, 0x5A);
    EXPECT_EQ(m.dev().process(bytes.data(), c.len), c.result);
    if (c.result == 1) {
      EXPECT_EQ(m.dev().rx_len_, c.rx_len + c.len);
      EXPECT_EQ(m.rounds->published, 0);
    } else {
      EXPECT_EQ(m.rounds->published, 1);
      // Nothing appended: the byte where the chunk would have gone is
      // still the fresh device's zero.
      if (c.rx_len < QelSPDevice::kRxBufferSize) {
        EXPECT_EQ(m.dev().rx_buf_[c.rx_len], 0);
      }
    }
  }
}

TEST(Accumulation, UnknownStatesOnlyCollect) {
  for (int state : {2, 11, 14, 15, 17, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(state);
    Machine m(state);
    EXPECT_EQ(m.rig.Feed(Hex("26 26 26 06 06 00 01")), 1);
    EXPECT_EQ(m.rig.Feed(Hex("FA")), 1);
    EXPECT_EQ(m.dev().rx_len_, 8u);
    EXPECT_EQ(m.dev().state_, state);
    EXPECT_EQ(m.rounds->published, 0);
    EXPECT_EQ(m.Sent(), "");
  }
}

// --- State 0: poll reply ----------------------------------------------------

TEST(PollReply, BitOneStartsAReadout) {
  for (const char* reply : {"02", "03", "FF", "06 00"}) {
    SCOPED_TRACE(reply);
    Machine m(reply_state::kPollReply);
    m.dev().poll_count_ = 1;  // would be a clock setting otherwise
    EXPECT_EQ(m.rig.Feed(Hex(reply)), 1);
    EXPECT_EQ(m.Sent(), std::string("P500 ") + kGetinf);
    EXPECT_EQ(m.dev().state_, reply_state::kRecordCount);
    EXPECT_EQ(m.dev().poll_count_, 1);
    EXPECT_EQ(m.dev().rx_len_, 0u);
    EXPECT_EQ(m.rounds->published, 0);
  }
}

TEST(PollReply, WithoutRecordsCountsAndEndsTheExchange) {
  for (const char* reply : {"00", "01", "FD", "04 02"}) {
    SCOPED_TRACE(reply);
    Machine m(reply_state::kPollReply);
    m.dev().poll_count_ = 5;
    EXPECT_EQ(m.rig.Feed(Hex(reply)), 0);
    EXPECT_EQ(m.dev().poll_count_, 6);
    EXPECT_EQ(m.dev().state_, reply_state::kPollReply);
    EXPECT_EQ(m.rounds->published, 1);
    EXPECT_EQ(m.Sent(), "");
  }
}

TEST(PollReply, EmptyChunkWaits) {
  Machine m(reply_state::kPollReply);
  EXPECT_EQ(m.rig.Feed({}), 1);
  EXPECT_EQ(m.dev().poll_count_, 0);
  EXPECT_EQ(m.rounds->published, 0);
}

TEST(PollReply, FirstClockSettingAtTheSecondReply) {
  Machine m(reply_state::kPollReply);
  RunSteps(m, {{"00", 0, 1, ""}, {"00", 1, 1, kStimer}});
  EXPECT_EQ(m.dev().poll_count_, 2);
  EXPECT_EQ(m.dev().state_, reply_state::kClockAck);
}

TEST(PollReply, CountOf361SetsTheClockTwice) {
  Machine m(reply_state::kPollReply);
  m.dev().poll_count_ = 361;
  EXPECT_EQ(m.rig.Feed({0x00}), 1);
  EXPECT_EQ(m.Sent(), kStimer);
  EXPECT_EQ(m.dev().poll_count_, 1);
  m.dev().state_ = reply_state::kPollReply;
  EXPECT_EQ(m.rig.Feed({0x00}), 1);
  EXPECT_EQ(m.Sent(), kStimer);
  EXPECT_EQ(m.dev().poll_count_, 2);
}

// A long run of polls as the host drives them, with a reply reporting records
// now and then: those do not count. Clock settings fall on the 2nd qualifying
// reply and then in pairs 361 apart.
TEST(PollReply, ClockSettingScheduleOverALongRun) {
  Machine m(reply_state::kPollReply);
  std::vector<int> clock_at;
  int qualifying = 0;
  for (int poll = 1; qualifying < 1500; ++poll) {
    ASSERT_EQ(m.dev().RefreshStatus(), 1);
    m.Sent();
    if (poll % 7 == 0) {
      ASSERT_EQ(m.rig.Feed({0x02}), 1);
      ASSERT_EQ(m.dev().state_, reply_state::kRecordCount);
      m.Sent();
      continue;
    }
    ++qualifying;
    if (m.rig.Feed({0x00}) == 1) {
      ASSERT_EQ(m.Sent(), kStimer) << qualifying;
      clock_at.push_back(qualifying);
      ASSERT_EQ(m.rig.Feed(Hex("26 26 26")), 0);
    }
    ASSERT_LE(m.dev().poll_count_, 361);
    ASSERT_GE(m.dev().poll_count_, 1);
  }
  EXPECT_EQ(clock_at, (std::vector<int>{2, 362, 363, 723, 724, 1084, 1085, 1445, 1446}));
}

// --- State 1: OPDOOR acknowledgement ------------------------------------------

TEST(OpenDoorAck, Outcomes) {
  struct Case {
    std::vector<Step> steps;
    int ctrl_result;
  };
  const Case cases[] = {
      {{{"15", 0, 1, ""}}, ctrl_result::kRefused},
      {{{"26 26", 1, 0, ""}, {"26", 0, 1, ""}}, ctrl_result::kAcknowledged},
      {{{"26 26 26", 0, 1, ""}}, ctrl_result::kAcknowledged},
      {{{"26 26 41", 0, 1, ""}}, ctrl_result::kRefused},
      {{{"26", 1, 0, ""}, {"15", 1, 0, ""}, {"26", 0, 1, ""}}, ctrl_result::kRefused},
      {{{"26 26 26 15 15", 0, 1, ""}}, ctrl_result::kAcknowledged},  // bytes past the unit are not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.front().in);
    Machine m(reply_state::kOpenDoorAck);
    m.dev().ctrl_result_ = ctrl_result::kSent;
    m.dev().ctrl_pending_ = 1;
    RunSteps(m, c.steps);
    EXPECT_EQ(m.dev().ctrl_result_, c.ctrl_result);
    EXPECT_EQ(m.dev().state_, reply_state::kOpenDoorAck);
    EXPECT_EQ(m.dev().ctrl_pending_, 1);
  }
}

// --- State 10: card-list acknowledgement --------------------------------------

TEST(CardListAck, Outcomes) {
  struct Case {
    std::vector<Step> steps;
    int ctrl_result;
    int pending;
  };
  const Case cases[] = {
      {{{"26 26 41", 0, 0, ""}}, ctrl_result::kAcknowledged, 0},
      {{{"26", 1, 0, ""}, {"26", 1, 0, ""}, {"00", 0, 0, ""}}, ctrl_result::kAcknowledged, 0},
      {{{"26 41 26", 0, 0, ""}}, ctrl_result::kRefused, 0},
      {{{"15", 1, 0, ""}}, ctrl_result::kNone, 0},  // refused at once: result untouched
      {{{"26", 1, 0, ""}}, ctrl_result::kNone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.front().in);
    Machine m(reply_state::kCardListAck);
    m.dev().ctrl_result_ = ctrl_result::kNone;
    m.dev().ctrl_pending_ = 1;
    RunSteps(m, c.steps);
    EXPECT_EQ(m.dev().ctrl_result_, c.ctrl_result);
    EXPECT_EQ(m.dev().ctrl_pending_, c.pending);
    EXPECT_EQ(m.dev().state_, reply_state::kCardListAck);
    if (c.pending == 0) {
      EXPECT_EQ(m.dev().rx_len_, 0u);
    }
  }
}

// --- State 12: record count reply ---------------------------------------------

TEST(RecordCount, ValidReplyStartsTheItems) {
  struct Case {
    std::vector<Step> steps;
    int count;
  };
  const Case cases[] = {
      {{{"26 26 06 06 00 03 99", 1, 0, "P500 W4:26FA P150"}}, 3},
      {{{"26 26 06 06", 1, 0, ""}, {"00 03 99", 1, 0, "P500 W4:26FA P150"}}, 3},
      {{{"26 26 06 06 FF FF 00", 1, 0, "P500 W4:26FA P150"}}, 65535},
      {{{"26 26 06 06 01 02 00 FA FA", 1, 0, "P500 W4:26FA P150"}}, 258},
      {{{"26 26 06 06 00 00 00", 1, 0, "P500 W4:26FA P150"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.front().in);
    Machine m(reply_state::kRecordCount);
    RunSteps(m, c.steps);
    EXPECT_EQ(m.dev().record_count_, c.count);
    EXPECT_EQ(m.dev().state_, reply_state::kReadoutItem);
    EXPECT_EQ(m.dev().rx_len_, 0u);
  }
}

TEST(RecordCount, UnexpectedHeadEndsTheExchange) {
  for (const char* reply : {"15 26 06 06 00 03 00", "26 26 06 07 00 03 00", "26 15 06 06 00 03 00"}) {
    SCOPED_TRACE(reply);
    Machine m(reply_state::kRecordCount);
    m.dev().record_count_ = 9;
    RunSteps(m, {{reply, 0, 1, ""}});
    EXPECT_EQ(m.dev().state_, reply_state::kRecordCount);
    EXPECT_EQ(m.dev().record_count_, 9);
  }
}

// --- State 13: readout items ----------------------------------------------------

TEST(ReadoutItem, DateHeaderSetsTheDate) {
  struct Case {
    const char* header;
    int tm_year, tm_mon, tm_mday;
  };
  const Case cases[] = {
      {"FA FA FA 18 03 05", 124, 2, 5},   {"FA FA FA 10 01 01", 117, 0, 1},   // 2016 raised to 2017
      {"FA FA FA 00 0C 1F", 117, 11, 31},                                     // 2000 raised to 2017
      {"FA FA FA 11 01 01", 117, 0, 1},                                       // 2017 itself
      {"FA FA FA 12 01 01", 118, 0, 1},   {"FA FA FA FF 00 00", 355, -1, 0},  // no range is checked here
      {"FA FA FA 18 0D 20", 124, 12, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Machine m(reply_state::kReadoutItem);
    m.dev().record_count_ = 2;
    RunSteps(m, {{c.header, 1, 0, "W4:26FA P150"}});
    EXPECT_EQ(m.dev().record_tm_.tm_year, c.tm_year);
    EXPECT_EQ(m.dev().record_tm_.tm_mon, c.tm_mon);
    EXPECT_EQ(m.dev().record_tm_.tm_mday, c.tm_mday);
    EXPECT_EQ(m.dev().record_count_, 2);
    EXPECT_EQ(m.dev().state_, reply_state::kReadoutItem);
  }
}

TEST(ReadoutItem, PartialItemWaits) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 1;
  RunSteps(m, {{"00 12 D6 87 0E", 1, 0, ""}});
  EXPECT_EQ(m.dev().record_count_, 1);
  EXPECT_EQ(m.dev().rx_len_, 5u);
}

TEST(ReadoutItem, SwipeRecordBecomesAnEvent) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 5;
  RunSteps(m, {{"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"}, {"00 12 D6 87 0E 07", 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.dev().record_count_, 4);
  const auto rows = m.rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data_id, 17);
  EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:00");
  EXPECT_EQ(rows[0].CardNo, "1234567");
  EXPECT_EQ(rows[0].Reason, "正常打卡");
  EXPECT_EQ(rows[0].EventType, 1);
  EXPECT_EQ(rows[0].ReaderChannel, 5);
}

// Only the first six bytes of a chunk are an item; the rest is dropped.
TEST(ReadoutItem, TwelveBytesAtOnceHandleOneItem) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 5;
  RunSteps(m, {{"FA FA FA 18 03 05 00 00 00 01 0E 07", 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.dev().record_count_, 5);
  EXPECT_EQ(m.dev().rx_len_, 0u);
  EXPECT_TRUE(m.rig.Rows().empty());
  RunSteps(m, {{"00 00 00 01 0E 07 00 00 00 02 0E 08", 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.dev().record_count_, 4);
  const auto rows = m.rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CardNo, "1");
}

TEST(ReadoutItem, LastRecordEndsTheReadout) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 1;
  m.dev().ctrl_pending_ = 1;
  m.dev().record_tm_.tm_year = 124;
  m.dev().record_tm_.tm_mon = 2;
  m.dev().record_tm_.tm_mday = 5;
  RunSteps(m, {{"00 00 00 07 01 02", 0, 1, "W4:26 P150"}});
  EXPECT_EQ(m.dev().state_, reply_state::kPollReply);
  EXPECT_EQ(m.dev().ctrl_pending_, 0);
  EXPECT_EQ(m.dev().record_count_, 0);
  EXPECT_EQ(m.rig.Rows().size(), 1u);
}

// A count of 0 never reaches 0 again on the way down: every record is
// answered as if more followed until the next poll ends the readout.
TEST(ReadoutItem, CountZeroRunsNegativeUntilTheNextPoll) {
  Machine m(reply_state::kRecordCount);
  RunSteps(m, {{"26 26 06 06 00 00 00", 1, 0, "P500 W4:26FA P150"},
               {"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"},
               {"00 00 00 01 0E 07", 1, 0, "W4:26FA P150"},
               {"00 00 00 02 0E 07", 1, 0, "W4:26FA P150"},
               {"00 00 00 03 0E 07", 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.dev().record_count_, -3);
  EXPECT_EQ(m.dev().state_, reply_state::kReadoutItem);
  EXPECT_EQ(m.rig.Rows().size(), 3u);
  EXPECT_EQ(m.dev().RefreshStatus(), 1);
  EXPECT_EQ(m.dev().state_, reply_state::kPollReply);
}

TEST(ReadoutItem, CountNeverOverflows) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = INT_MIN;
  RunSteps(m, {{"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"}, {"00 00 00 01 0E 07", 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.dev().record_count_, INT_MAX);
}

// Records whose date is not a calendar date are dropped but still counted,
// once they came back unchanged often enough to be the controller's; a later
// valid header brings storing back.
TEST(ReadoutItem, InvalidDatesDropTheRecordButCountIt) {
  struct Case {
    const char* name;
    const char* header;  // nullptr: no header since construction
  };
  const Case cases[] = {
      {"no header yet", nullptr},      {"month 0", "FA FA FA 18 00 05"},     {"month 13", "FA FA FA 18 0D 05"},
      {"day 0", "FA FA FA 18 03 00"},  {"30 February", "FA FA FA 18 02 1E"}, {"29 February 2023", "FA FA FA 17 02 1D"},
      {"day 32", "FA FA FA 18 01 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(reply_state::kReadoutItem);
    m.dev().record_count_ = 10;
    if (c.header) RunSteps(m, {{c.header, 1, 0, "W4:26FA P150"}});
    RunSuspect(m, {"00 00 00 01 0E 07", 1, 0, "W4:26FA P150"});
    RunSuspect(m, {"10 00 00 02 0E 07", 1, 0, "W4:26FA P150"});
    EXPECT_EQ(m.dev().record_count_, 8);
    EXPECT_TRUE(m.rig.Rows().empty());
    EXPECT_EQ(m.rounds->RecentLogs().size(), 2u);  // once per record
    RunSteps(m, {{"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"}, {"00 00 00 03 0E 07", 1, 0, "W4:26FA P150"}});
    EXPECT_EQ(m.dev().record_count_, 7);
    ASSERT_EQ(m.rig.Rows().size(), 1u);
    EXPECT_EQ(m.rig.Rows()[0].CardNo, "3");
  }
}

// What a garble makes of a record (in the simulator's garbage: reason 0x15,
// card 4161219, hour 129) is read again, not stored; the
// real record the controller sends next is stored once.
TEST(ReadoutItem, ARecordThatCannotBeGenuineIsReadAgainBeforeItIsBelieved) {
  struct Case {
    const char* header;
    const char* record;
    const char* why;
  };
  // The rig's clock: 2024-03-05 14:07:09.
  const Case cases[] = {
      {"FA FA FA 18 03 05", "15 3F 7E C3 81 5A", "hour or minute out of range"},
      {"FA FA FA 18 03 05", "00 00 00 01 19 07", "hour or minute out of range"},  // hour 25
      {"FA FA FA 18 03 05", "00 00 00 01 0E 3C", "hour or minute out of range"},  // minute 60
      {"FA FA FA 18 03 05", "00 00 00 01 18 3C", "hour or minute out of range"},  // 24:60
      {"FA FA FA 18 03 00", "00 00 00 01 0E 07", "no valid date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.record);
    Machine m(reply_state::kReadoutItem);
    m.dev().record_count_ = 5;
    RunSteps(m, {{c.header, 1, 0, "W4:26FA P150"}, {c.record, 1, 0, ""}});
    EXPECT_EQ(m.dev().record_count_, 5);
    EXPECT_EQ(m.dev().state_, reply_state::kReadoutItem);
    ASSERT_EQ(m.rounds->RecentLogs().size(), 1u);
    EXPECT_NE(m.rounds->RecentLogs()[0].find(c.why), std::string::npos) << m.rounds->RecentLogs()[0];
    // The next readout: the controller sends its real record.
    m.dev().state_ = reply_state::kReadoutItem;
    RunSteps(m, {{"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"}, {"00 12 D6 87 0E 07", 1, 0, "W4:26FA P150"}});
    EXPECT_EQ(m.dev().record_count_, 4);
    ASSERT_EQ(m.rig.Rows().size(), 1u);
    EXPECT_EQ(m.rig.Rows()[0].CardNo, "1234567");
  }
}

// The edges: hour 24 (the firmware's hour after midnight) and 23:59 are a
// clock's, an unknown reason code is the controller's own, and a suspect
// record's sightings must run unbroken.
TEST(ReadoutItem, WhatCountsAsGenuine) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 10;
  RunSteps(m, {{"FA FA FA 18 03 06", 1, 0, "W4:26FA P150"},
               {"00 00 00 01 18 3B", 1, 0, "W4:26FA P150"},    // 24:59, the next day's 00:59
               {"15 00 00 02 17 3B", 1, 0, "W4:26FA P150"}});  // "未知情况" at 23:59, stored as designed
  EXPECT_EQ(m.rig.Rows().size(), 2u);
  EXPECT_TRUE(m.rounds->RecentLogs().empty());
  // Two sightings, a genuine record between, then the suspect one again:
  // its count starts over.
  const char* suspect = "00 00 00 03 19 00";
  RunSteps(m, {{suspect, 1, 0, ""}, {suspect, 1, 0, ""}, {"00 00 00 04 0E 00", 1, 0, "W4:26FA P150"}});
  for (int i = 0; i < DoorTavo::kSuspectRecordSightings - 1; ++i) RunSteps(m, {{suspect, 1, 0, ""}});
  RunSteps(m, {{suspect, 1, 0, "W4:26FA P150"}});
  EXPECT_EQ(m.rig.Rows().size(), 4u);
  EXPECT_EQ(m.rounds->RecentLogs().size(), 2u);
}

TEST(ReadoutItem, LeapDayIsAValidDate) {
  Machine m(reply_state::kReadoutItem);
  m.dev().record_count_ = 5;
  RunSteps(m, {{"FA FA FA 18 02 1D", 1, 0, "W4:26FA P150"}, {"00 00 00 01 17 3B", 1, 0, "W4:26FA P150"}});
  ASSERT_EQ(m.rig.Rows().size(), 1u);
  EXPECT_EQ(m.rig.Rows()[0].EventTime, "2024-02-29 23:59:00");
}

// Hour and minute past their ranges carry into the next hour or day: hour
// 24 at once, as a clock can write it; the rest once believed (read again
// unchanged).
TEST(ReadoutItem, HourAndMinutePastTheirRangesCarryForward) {
  struct Case {
    const char* header;
    const char* record;
    const char* time;
    bool at_once;
  };
  const Case cases[] = {
      {"FA FA FA 18 03 05", "00 00 00 01 18 07", "2024-03-06 00:07:00", true},   // hour 24
      {"FA FA FA 18 0C 1F", "00 00 00 01 18 00", "2025-01-01 00:00:00", true},   // hour 24 into the next year
      {"FA FA FA 18 03 05", "00 00 00 01 0E 3C", "2024-03-05 15:00:00", false},  // minute 60
      {"FA FA FA 18 0C 1F", "00 00 00 01 17 3C", "2025-01-01 00:00:00", false},  // into the next year
      {"FA FA FA 18 02 1C", "00 00 00 01 30 00", "2024-03-01 00:00:00", false},  // 48 h over a leap day
      {"FA FA FA 18 03 05", "00 00 00 01 FF FF", "2024-03-15 19:15:00", false},  // the largest bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Machine m(reply_state::kReadoutItem);
    m.dev().record_count_ = 5;
    RunSteps(m, {{c.header, 1, 0, "W4:26FA P150"}});
    if (c.at_once) {
      RunSteps(m, {{c.record, 1, 0, "W4:26FA P150"}});
    } else {
      RunSuspect(m, {c.record, 1, 0, "W4:26FA P150"});
    }
    const auto rows = m.rig.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EventTime, c.time);
  }
}

// Neither clock is the record's judge: records dated six months past the
// unit's clock (a controller clock that runs ahead), and records read while
// the unit's clock is before its earliest plausible time, are stored on the
// first readout, one acknowledgement each.
TEST(ReadoutItem, RecordsAreStoredAtOnceWhicheverClockIsWrong) {
  struct Case {
    const char* name;
    const char* header;
    const char* earliest;  // the plug-in's floor; the rig's clock is 2024-03-05 14:07:09
    const char* time;
  };
  const Case cases[] = {
      {"controller six months ahead", "FA FA FA 18 09 05", "2024-01-01 00:00:00", "2024-09-05 14:07:00"},
      {"controller years ahead", "FA FA FA 1F 01 02", "2024-01-01 00:00:00", "2031-01-02 14:07:00"},
      {"unit clock before the build day", "FA FA FA 18 03 05", "2026-01-01 00:00:00", "2024-03-05 14:07:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(reply_state::kReadoutItem);
    clock_sanity::SetEarliest(boost::posix_time::time_from_string(c.earliest));
    m.dev().record_count_ = 3;
    RunSteps(m, {{c.header, 1, 0, "W4:26FA P150"},
                 {"00 00 00 01 0E 07", 1, 0, "W4:26FA P150"},
                 {"00 00 00 02 18 07", 1, 0, "W4:26FA P150"},
                 {"00 00 00 03 0E 07", 0, 1, "W4:26 P150"}});
    const auto rows = m.rig.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].EventTime, c.time);
    EXPECT_TRUE(m.rounds->RecentLogs().empty());
  }
}

// Reason code ranges and their edges, with the card number kept or cleared.
TEST(ReadoutItem, ReasonTable) {
  struct Case {
    const char* record;
    const char* reason;
    int type;
    const char* card;
  };
  const Case cases[] = {
      {"00 00 00 2A 08 00", "正常打卡", 1, "42"},
      {"03 00 00 2A 08 00", "正常打卡", 1, "42"},
      {"04 00 00 2A 08 00", "未知情况", 1, "42"},
      {"10 00 00 2A 08 00", "首卡常开", 1, "42"},
      {"13 00 00 2A 08 00", "首卡常开", 1, "42"},
      {"0F 00 00 2A 08 00", "未知情况", 1, "42"},
      {"20 00 00 2A 08 00", "潜回禁止", 12, "42"},
      {"23 00 00 2A 08 00", "潜回禁止", 12, "42"},
      {"30 00 00 2A 08 00", "非注册卡打卡", 10, "42"},
      {"33 00 00 2A 08 00", "非注册卡打卡", 10, "42"},
      {"40 00 00 2A 08 00", "有效期过打卡", 14, "42"},
      {"43 00 00 2A 08 00", "有效期过打卡", 14, "42"},
      {"50 00 00 2A 08 00", "不在授权时区打卡", 15, "42"},
      {"53 00 00 2A 08 00", "不在授权时区打卡", 15, "42"},
      {"60 00 00 2A 08 00", "打卡+密码开门", 14, "42"},
      {"63 00 00 2A 08 00", "打卡+密码开门", 14, "42"},
      {"70 00 00 2A 08 00", "黑卡打卡", 14, "42"},
      {"73 00 00 2A 08 00", "黑卡打卡", 14, "42"},
      {"74 00 00 2A 08 00", "未知情况", 1, "42"},
      {"8F F0 00 2A 08 00", "未知情况", 1, "15728682"},
      {"90 F0 00 2A 08 00", "密码开门", 6, ""},
      {"94 F0 12 34 08 00", "密码开门", 6, ""},
      {"92 F2 00 00 09 1E", "远程开门-门禁控制器事件", 4, ""},
      {"90 F1 00 2A 08 00", "其他情况", 0, ""},
      {"94 00 00 2A 08 00", "其他情况", 0, ""},
      {"95 F2 00 2A 08 00", "未知情况", 1, "15859754"},
      {"FF FF FF FF 08 00", "未知情况", 1, "16777215"},
      {"00 00 00 00 08 00", "正常打卡", 1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Machine m(reply_state::kReadoutItem);
    m.dev().record_count_ = 5;
    RunSteps(m, {{"FA FA FA 18 03 05", 1, 0, "W4:26FA P150"}, {c.record, 1, 0, "W4:26FA P150"}});
    const auto rows = m.rig.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Reason, c.reason);
    EXPECT_EQ(rows[0].EventType, c.type);
    EXPECT_EQ(rows[0].CardNo, c.card);
  }
}

// The reader channel is the address byte widened as a signed byte.
TEST(ReadoutItem, HighAddressIsANegativeReaderChannel) {
  DoorRig rig(17, 200);
  rig.device->state_ = reply_state::kReadoutItem;
  rig.device->record_count_ = 5;
  rig.Feed(Hex("FA FA FA 18 03 05"));
  rig.Feed(Hex("00 00 00 01 0E 07"));
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReaderChannel, -56);
}

// A store that cannot write ends the readout at the record, unacknowledged
// and uncounted, so the controller keeps it; a record that is no event (no
// date yet) is still dropped and acknowledged.
TEST(ReadoutItem, FailingStoreLeavesTheRecordUnacknowledged) {
  DoorRig rig(17, 5, 1, false);  // no database file
  rig.device->state_ = reply_state::kReadoutItem;
  rig.device->record_count_ = 2;
  testing::internal::CaptureStdout();
  for (int i = 0; i < DoorTavo::kSuspectRecordSightings; ++i) {
    EXPECT_EQ(rig.Feed(Hex("00 00 00 01 0E 07")), 1);  // day 0: dropped once believed
  }
  EXPECT_EQ(rig.device->record_count_, 1);
  EXPECT_EQ(rig.line->Transcript(), "W4:26FA P150");
  rig.line->Clear();
  EXPECT_EQ(rig.Feed(Hex("FA FA FA 18 03 05")), 1);
  rig.line->Clear();
  EXPECT_EQ(rig.Feed(Hex("00 00 00 02 0E 07")), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.line->Transcript(), "");
  EXPECT_EQ(rig.device->record_count_, 1);
  EXPECT_EQ(rig.device->state_, reply_state::kReadoutItem);
  EXPECT_EQ(rig.device->rx_len_, 0u);
}

// --- State 16: clock-setting acknowledgement ----------------------------------

TEST(ClockAck, ThirdByteEndsTheExchange) {
  Machine m(reply_state::kClockAck);
  RunSteps(m, {{"15 15", 1, 0, ""}, {"00", 0, 1, ""}});
  EXPECT_EQ(m.dev().state_, reply_state::kClockAck);
  EXPECT_EQ(m.dev().rx_len_, 0u);
  // Until the next poll, further bytes are judged by the same rule.
  RunSteps(m, {{"01 02 03 04", 0, 2, ""}});
}

TEST(ClockAck, PublishedBlockCarriesTheTime) {
  Machine m(reply_state::kClockAck);
  m.rig.Feed(Hex("26 26 26"));
  QelController::Publication p;
  ASSERT_TRUE(m.rounds->LastPublication(17, p));
  EXPECT_EQ(p.code, 5001);
  ASSERT_EQ(p.block.size(), 13u);
  EXPECT_EQ(p.block[0], 17);
}

// --- Names for log and trace lines ------------------------------------------

TEST(ReplyStateName, EveryAwaitedReplyHasItsNameAndAnyOtherValueItsNumber) {
  const std::pair<int, const char*> cases[] = {
      {reply_state::kPollReply, "poll-reply"},
      {reply_state::kOpenDoorAck, "open-door-ack"},
      {reply_state::kCardListAck, "card-list-ack"},
      {reply_state::kRecordCount, "record-count"},
      {reply_state::kReadoutItem, "readout-item"},
      {reply_state::kClockAck, "clock-ack"},
      {2, "state-2"},
      {-1, "state--1"},
      {INT_MIN, "state--2147483648"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(reply_state::StateName(state), name) << state;
}
