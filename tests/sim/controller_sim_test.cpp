#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"
#include "sim/controller_sim.h"
#include "tests/support/door_rig.h"
#include "tests/support/sim_link.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using ::testing::ElementsAre;

// Requests exactly as the door device puts them on the line for address 5.
const char kPoll[] = "05 00";
const char kGetinf[] = "05 09 A7 47 45 54 49 4E 46 00 B0 00 00 26";
const char kStimer20240305[] = "05 09 A3 53 54 49 4D 45 52 00 B7 18 03 05 03 0E 07 09 1D";
const char kOpdoor[] = "05 09 B1 4F 50 44 4F 4F 52 00 B8 00 00";
const char kAddlst1234567[] =
    "05 09 A8 41 44 44 4C 53 54 00 A2 "
    "55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00";
const char kDellst1234567[] = "05 09 A9 44 45 4C 4C 53 54 00 AF 87 D6 12 00 43";
const char kDellstFrameOnly[] = "05 09 A9 44 45 4C 4C 53 54 00 AF";
const char kAck2[] = "26 FA";
const char kAck1[] = "26";

// A controller at address 5 whose clock source is pinned, so "real time"
// moves only when the test says so.
class SimTest : public ::testing::Test {
 protected:
  std::vector<unsigned char> Send(const std::string& hex) { return sim_.OnBytes(Hex(hex)); }

  // Pinned before the controller is made: its clock runs on from this.
  ptime now_ = At(2024, 3, 5, 14, 7, 9);
  ClockPin pin_{&now_};
  ControllerSim sim_{5, At(2024, 3, 5, 14, 7, 9)};
};

TEST_F(SimTest, PollReportsStoredSwipesInBitOne) {
  EXPECT_EQ(Send(kPoll), Hex("00"));
  sim_.AddSwipe(0x00, 0, 1234567, At(2024, 3, 5, 14, 7));
  EXPECT_EQ(Send(kPoll), Hex("02"));
  EXPECT_THAT(sim_.State().received, ElementsAre("POLL", "POLL"));
}

TEST_F(SimTest, RequestsToOtherAddressesAreIgnoredWhateverTheyCarry) {
  sim_.AddSwipe(0x00, 0, 1234567, At(2024, 3, 5, 14, 7));
  EXPECT_TRUE(Send("06 00").empty());
  EXPECT_TRUE(Send("06 09 A7 47 45 54 49 4E 46 00 B0 00 00 26").empty());
  // Card ID 0x00050000 puts "05 00" inside the block of another controller's
  // request; it must be read as part of that block, not as a poll to us.
  EXPECT_TRUE(Send("06 09 A8 41 44 44 4C 53 54 00 A2 "
                   "55 00 05 00 00 00 00 00 00 00 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 99 E6 1E 00")
                  .empty());
  EXPECT_TRUE(sim_.State().received.empty());
  EXPECT_TRUE(sim_.State().cards.empty());
  EXPECT_EQ(sim_.State().stored, 1u);
}

// Another controller's request is skipped whole by its head, even when a
// check fails: read afresh, its block bytes could hold "05 00".
TEST_F(SimTest, AnotherControllersFrameIsSkippedWithItsBlockWhateverItsChecks) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      // ADDLST whose card block check is wrong (99 E6 1F, not 1E).
      {"block check",
       "06 09 A8 41 44 44 4C 53 54 00 A2 "
       "55 00 05 00 00 00 00 00 00 00 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 99 E6 1F 00"},
      // The frame's own check is wrong (A3, not A2).
      {"frame check",
       "06 09 A8 41 44 44 4C 53 54 00 A3 "
       "55 00 05 00 00 00 00 00 00 00 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 99 E6 1E 00"},
      // DELLST whose card ID bytes are 05 00 and whose check is wrong.
      {"short block", "06 09 A9 44 45 4C 4C 53 54 00 AF 05 00 05 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerSim sim(5, At(2024, 3, 5, 14, 7, 9));
    EXPECT_TRUE(sim.OnBytes(Hex(c.bytes)).empty());
    EXPECT_FALSE(sim.HasPartial());
    EXPECT_TRUE(sim.State().received.empty());
    EXPECT_EQ(sim.OnBytes(Hex(kPoll)), Hex("00"));
  }
}

TEST_F(SimTest, RequestsAreRecognisedInAnySplit) {
  sim_.AddSwipe(0x00, 0, 1234567, At(2024, 3, 5, 14, 7));
  const std::vector<unsigned char> getinf = Hex(kGetinf);
  std::vector<unsigned char> reply;
  for (unsigned char b : getinf) {
    const std::vector<unsigned char> r = sim_.OnBytes(&b, 1);
    reply.insert(reply.end(), r.begin(), r.end());
  }
  EXPECT_EQ(reply, Hex("26 26 06 06 00 01 00"));
  EXPECT_EQ(Send("26"), Hex(""));
  EXPECT_EQ(Send("FA"), Hex("FA FA FA 18 03 05"));
}

TEST_F(SimTest, ReadoutSendsDateHeadersAndReleasesEachRecordOnItsAcknowledgement) {
  sim_.AddSwipe(0x00, 0, 1234567, At(2024, 3, 5, 14, 7));
  sim_.AddSwipe(0x30, 0, 0x000102, At(2024, 3, 5, 23, 59));
  sim_.AddSwipe(0x92, 0xF2, 0, At(2024, 3, 6, 0, 1));

  EXPECT_EQ(Send(kGetinf), Hex("26 26 06 06 00 03 00"));
  EXPECT_EQ(Send(kAck2), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(Send(kAck2), Hex("00 12 D6 87 0E 07"));
  EXPECT_EQ(sim_.State().stored, 3u) << "a record sent is not yet released";
  EXPECT_EQ(Send(kAck2), Hex("30 00 01 02 17 3B"));
  EXPECT_EQ(sim_.State().stored, 2u);
  EXPECT_EQ(Send(kAck2), Hex("FA FA FA 18 03 06")) << "the date changes";
  EXPECT_EQ(Send(kAck2), Hex("92 F2 00 00 00 01"));
  EXPECT_EQ(sim_.State().stored, 1u);
  EXPECT_TRUE(sim_.State().readout_active);
  EXPECT_TRUE(Send(kAck1).empty()) << "the lone '&' after the last record needs no answer";
  EXPECT_EQ(sim_.State().stored, 0u);
  EXPECT_FALSE(sim_.State().readout_active);
  EXPECT_EQ(Send(kPoll), Hex("00"));
  EXPECT_THAT(sim_.State().received, ElementsAre("GETINF", "ACK", "ACK", "ACK", "ACK", "ACK", "ACK", "POLL"));
}

TEST_F(SimTest, AbandonedReadoutKeepsTheUnacknowledgedRecords) {
  sim_.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0));
  sim_.AddSwipe(0x00, 0, 2, At(2024, 3, 5, 10, 1));
  sim_.AddSwipe(0x00, 0, 3, At(2024, 3, 5, 10, 2));
  Send(kGetinf);
  Send(kAck2);                                       // header
  EXPECT_EQ(Send(kAck2), Hex("00 00 00 01 0A 00"));  // record 1 out
  EXPECT_EQ(Send(kAck2), Hex("00 00 00 02 0A 01"));  // record 1 released, record 2 out
  // The device gives up (its reply timed out) and polls again.
  EXPECT_EQ(Send(kPoll), Hex("02"));
  EXPECT_FALSE(sim_.State().readout_active);
  EXPECT_EQ(sim_.State().stored, 2u);
  // A new readout starts over with a header and the record never acknowledged.
  EXPECT_EQ(Send(kGetinf), Hex("26 26 06 06 00 02 00"));
  EXPECT_EQ(Send(kAck2), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(Send(kAck2), Hex("00 00 00 02 0A 01"));
}

TEST_F(SimTest, SwipeStoredDuringAReadoutWaitsForTheNextOne) {
  sim_.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0));
  EXPECT_EQ(Send(kGetinf), Hex("26 26 06 06 00 01 00"));
  Send(kAck2);
  sim_.AddSwipe(0x00, 0, 2, At(2024, 3, 5, 10, 5));
  EXPECT_EQ(Send(kAck2), Hex("00 00 00 01 0A 00"));
  EXPECT_TRUE(Send(kAck1).empty()) << "the count reply promised one record";
  EXPECT_EQ(sim_.State().stored, 1u);
  EXPECT_EQ(Send(kPoll), Hex("02"));
}

TEST_F(SimTest, GetinfWithNothingStoredCountsZeroAndHasNoItems) {
  EXPECT_EQ(Send(kGetinf), Hex("26 26 06 06 00 00 00"));
  EXPECT_TRUE(Send(kAck2).empty());
  EXPECT_TRUE(Send(kAck2).empty());
  EXPECT_EQ(Send(kPoll), Hex("00"));
}

TEST_F(SimTest, StimerSetsTheClockWhichThenRunsInRealTime) {
  ControllerSim sim(5, At(2020, 1, 1, 0, 0, 0));
  EXPECT_EQ(sim.OnBytes(Hex(kStimer20240305)), Hex("26 26 26"));
  EXPECT_EQ(sim.State().clock, At(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(sim.State().clock_set_count, 1);
  now_ += seconds(61) + boost::posix_time::milliseconds(500);
  EXPECT_EQ(sim.State().clock, At(2024, 3, 5, 14, 8, 10)) << "whole seconds";
  EXPECT_THAT(sim.State().received, ElementsAre("STIMER 2024-03-05 14:07:09"));
}

TEST_F(SimTest, StimerWithABadBlockLeavesTheClockAlone) {
  struct Case {
    const char* name;
    const char* request;
  };
  const Case cases[] = {
      // Check byte off by one: the block was not sent as one.
      {"wrong check", "05 09 A3 53 54 49 4D 45 52 00 B7 18 03 05 03 0E 07 09 1C"},
      // Month 13 with a matching check: the controller cannot take it.
      {"month 13", "05 09 A3 53 54 49 4D 45 52 00 B7 18 0D 05 03 0E 07 09 13"},
      {"hour 24", "05 09 A3 53 54 49 4D 45 52 00 B7 18 03 05 03 18 07 09 0B"},
  };
  for (const Case& c : cases) {
    ControllerSim sim(5, At(2020, 1, 1, 0, 0, 0));
    EXPECT_TRUE(sim.OnBytes(Hex(c.request)).empty()) << c.name;
    EXPECT_EQ(sim.State().clock_set_count, 0) << c.name;
    EXPECT_EQ(sim.State().clock, At(2020, 1, 1, 0, 0, 0)) << c.name;
  }
}

TEST_F(SimTest, OpdoorIsAcknowledgedAndStoredAsARemoteOpeningRecord) {
  now_ += seconds(3 * 60);  // controller clock 14:10:09
  EXPECT_EQ(Send(kOpdoor), Hex("26 26 26"));
  EXPECT_EQ(sim_.State().stored, 1u);
  EXPECT_EQ(Send(kPoll), Hex("02"));
  Send(kGetinf);
  EXPECT_EQ(Send(kAck2), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(Send(kAck2), Hex("92 F2 00 00 0E 0A"));
}

TEST_F(SimTest, CardListFollowsAddlstAndDellst) {
  EXPECT_EQ(Send(kAddlst1234567), Hex("26 26 00"));
  ASSERT_EQ(sim_.State().cards.size(), 1u);
  EXPECT_EQ(sim_.State().cards[0].id, 1234567u);
  EXPECT_EQ(sim_.State().cards[0].number, "0012345678");
  EXPECT_EQ(sim_.State().cards[0].end_date, "2025-06-30");

  // The same ID again replaces the entry: a number of 11 bytes has no zero,
  // and 2024-02-09 packs into 18 92.
  EXPECT_EQ(Send("05 09 A8 41 44 44 4C 53 54 00 A2 "
                 "55 00 12 D6 87 00 00 00 00 00 41 42 43 44 45 46 47 48 49 4A 4B 00 00 00 00 00 00 00 00 18 92 DC 00"),
            Hex("26 26 00"));
  ASSERT_EQ(sim_.State().cards.size(), 1u);
  EXPECT_EQ(sim_.State().cards[0].number, "ABCDEFGHIJK");
  EXPECT_EQ(sim_.State().cards[0].end_date, "2024-02-09");

  EXPECT_EQ(Send(kDellst1234567), Hex("26 26 00"));
  EXPECT_TRUE(sim_.State().cards.empty());
  // Deleting a card it does not hold is acknowledged all the same.
  EXPECT_EQ(Send(kDellst1234567), Hex("26 26 00"));
  EXPECT_THAT(sim_.State().received,
              ElementsAre("ADDLST 1234567", "ADDLST 1234567", "DELLST 1234567", "DELLST 1234567"));
}

// A card fault answers card requests only: refused ones get 26 15 15,
// ignored ones nothing, and neither changes the list; a count runs out, no
// count lasts until kNormal. Every complete card request is counted, per id.
TEST_F(SimTest, CardFaultsRefuseOrIgnoreCardRequestsAndLeaveTheListAlone) {
  const std::vector<unsigned char> kTaken = Hex("26 26 00");
  const std::vector<unsigned char> kRefused = Hex("26 15 15");
  const std::vector<unsigned char> kNone;
  const struct {
    const char* name;
    ControllerSim::CardFault fault;
    int count;
    // The answers to ADDLST, DELLST, ADDLST, ADDLST in turn.
    std::vector<std::vector<unsigned char>> answers;
    std::size_t cards_left;
  } cases[] = {
      {"refuse one", ControllerSim::CardFault::kRefuse, 1, {kRefused, kTaken, kTaken, kTaken}, 1},
      {"ignore two", ControllerSim::CardFault::kIgnore, 2, {kNone, kNone, kTaken, kTaken}, 1},
      {"refuse until normal", ControllerSim::CardFault::kRefuse, -1, {kRefused, kRefused, kRefused, kRefused}, 0},
      {"ignore until normal", ControllerSim::CardFault::kIgnore, -1, {kNone, kNone, kNone, kNone}, 0},
      {"a count of 0 is normal", ControllerSim::CardFault::kRefuse, 0, {kTaken, kTaken, kTaken, kTaken}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerSim sim(5, At(2024, 3, 5, 14, 7, 9));
    sim.SetCardFault(c.fault, c.count);
    const char* requests[] = {kAddlst1234567, kDellst1234567, kAddlst1234567, kAddlst1234567};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(sim.OnBytes(Hex(requests[i])), c.answers[static_cast<std::size_t>(i)]) << i;
      // Other requests are answered as ever.
      EXPECT_EQ(sim.OnBytes(Hex(kPoll)), Hex("00")) << i;
    }
    const ControllerSim::Snapshot state = sim.State();
    EXPECT_EQ(state.cards.size(), c.cards_left);
    EXPECT_EQ(state.card_requests, 4u);
    EXPECT_EQ(state.card_requests_by_id, (std::map<std::uint32_t, std::uint64_t>{{1234567u, 4u}}));
  }
  // Until normal, then normal again; a frame without its block is no request.
  sim_.SetCardFault(ControllerSim::CardFault::kIgnore);
  EXPECT_TRUE(Send(kAddlst1234567).empty());
  sim_.SetCardFault(ControllerSim::CardFault::kNormal);
  EXPECT_EQ(Send(kAddlst1234567), kTaken);
  Send(kDellstFrameOnly);
  sim_.OnIdle();
  EXPECT_EQ(Send("05 09 A9 44 45 4C 4C 53 54 00 AF 07 00 00 00 07"), kTaken);
  EXPECT_EQ(sim_.State().card_requests, 3u);
  EXPECT_EQ(sim_.State().card_requests_by_id, (std::map<std::uint32_t, std::uint64_t>{{7u, 1u}, {1234567u, 2u}}));
  EXPECT_THAT(sim_.State().received,
              ElementsAre("ADDLST 1234567 ignored", "ADDLST 1234567", "DELLST without data", "DELLST 7"));
}

TEST_F(SimTest, DeletionWithoutItsCardBlockIsDroppedOnAQuietLine) {
  // The device sends only the frame when the card ID does not convert.
  EXPECT_TRUE(Send(kDellstFrameOnly).empty());
  EXPECT_TRUE(sim_.HasPartial());
  sim_.OnIdle();
  EXPECT_FALSE(sim_.HasPartial());
  EXPECT_EQ(Send(kPoll), Hex("00"));
  EXPECT_THAT(sim_.State().received, ElementsAre("DELLST without data", "POLL"));
  EXPECT_TRUE(sim_.State().cards.empty());
}

TEST_F(SimTest, DeletionWithoutItsCardBlockIsRecoveredByStructureAlone) {
  // Without the quiet-line hint the following polls fill the awaited block,
  // which fails its check; they are then read as polls after all.
  EXPECT_TRUE(Send(kDellstFrameOnly).empty());
  EXPECT_TRUE(Send(kPoll).empty());
  EXPECT_TRUE(Send(kPoll).empty());
  EXPECT_EQ(Send(kPoll), Hex("00 00 00"));
  EXPECT_THAT(sim_.State().received, ElementsAre("DELLST without data", "POLL", "POLL", "POLL"));
}

TEST_F(SimTest, GarbageAndCutRequestsCostNoMoreThanThemselves) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {
      {"noise", "FF 13 37 00 09 09 26 FA"},
      {"our address then noise", "05 05 05 13"},
      {"frame with a bad check", "05 09 A7 47 45 54 49 4E 46 00 B1 00 00 26"},
      {"frame with a bad zero byte", "05 09 A7 47 45 54 49 4E 46 01 B1 00 00 26"},
      {"OPDOOR with a wrong empty block", "05 09 B1 4F 50 44 4F 4F 52 00 B8 00 01"},
      {"ADDLST with a wrong block head", "05 09 A8 41 44 44 4C 53 54 00 A2 54"},
  };
  for (const Case& c : cases) {
    ControllerSim sim(5, At(2024, 3, 5, 14, 7, 9));
    sim.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0));
    std::vector<unsigned char> bytes = Hex(c.bytes);
    const std::vector<unsigned char> reply = sim.OnBytes(bytes);
    sim.OnIdle();
    EXPECT_TRUE(reply.empty() || reply == Hex("02")) << c.name;
    EXPECT_EQ(sim.OnBytes(Hex(kPoll)), Hex("02")) << c.name;
    EXPECT_TRUE(sim.State().cards.empty()) << c.name;
    EXPECT_EQ(sim.State().stored, 1u) << c.name;
  }
}

TEST_F(SimTest, UnservedCommandsAreNotedButNotAnswered) {
  // ABOUT! with a valid check: a well-formed frame this controller ignores.
  EXPECT_TRUE(Send("05 09 A0 41 42 4F 55 54 21 00 CC").empty());
  EXPECT_EQ(Send(kPoll), Hex("00"));
  EXPECT_THAT(sim_.State().received, ElementsAre("ABOUT!", "POLL"));
}

TEST_F(SimTest, FaultsSpoilTheNextReplies) {
  struct Case {
    ControllerSim::Fault fault;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {ControllerSim::Fault::kSilence, kOpdoor, ""},
      {ControllerSim::Fault::kGarbage, kOpdoor, "15 3F 7E"},
      {ControllerSim::Fault::kWrongAck, kOpdoor, "26 26 41"},
      {ControllerSim::Fault::kWrongAck, kAddlst1234567, "26 41 00"},
      {ControllerSim::Fault::kWrongAck, kStimer20240305, "26 26 41"},
      {ControllerSim::Fault::kWrongAck, kGetinf, "26 41 06 06 00 00 00"},
      {ControllerSim::Fault::kTruncate, kOpdoor, "26"},
      {ControllerSim::Fault::kTruncate, kGetinf, "26 26 06"},
      {ControllerSim::Fault::kTruncate, kPoll, ""},
      {ControllerSim::Fault::kGarbage, kPoll, "15"},
  };
  for (const Case& c : cases) {
    ControllerSim sim(5, At(2024, 3, 5, 14, 7, 9));
    sim.SetFault(c.fault);
    EXPECT_EQ(sim.OnBytes(Hex(c.request)), Hex(c.reply)) << FaultName(c.fault) << " " << c.request;
    sim.OnIdle();
    EXPECT_EQ(sim.OnBytes(Hex(kPoll)).size(), 1u) << "one reply only is faulted";
  }
}

TEST_F(SimTest, FaultCountAndWrongAckSparingPlainReplies) {
  sim_.SetFault(ControllerSim::Fault::kSilence, 2);
  EXPECT_TRUE(Send(kPoll).empty());
  EXPECT_TRUE(Send(kPoll).empty());
  EXPECT_EQ(Send(kPoll), Hex("00"));

  // A poll reply is no acknowledgement: it passes and leaves the count.
  sim_.SetFault(ControllerSim::Fault::kWrongAck);
  EXPECT_EQ(Send(kPoll), Hex("00"));
  EXPECT_EQ(Send(kOpdoor), Hex("26 26 41"));
  EXPECT_EQ(Send(kOpdoor), Hex("26 26 26"));

  sim_.SetFault(ControllerSim::Fault::kGarbage, 3);
  sim_.SetFault(ControllerSim::Fault::kNone);
  EXPECT_EQ(Send(kPoll), Hex("02"));
}

TEST_F(SimTest, FaultedRecordIsNotLostWhenTheDeviceGivesUp) {
  sim_.AddSwipe(0x00, 0, 7, At(2024, 3, 5, 10, 0));
  Send(kGetinf);
  Send(kAck2);
  sim_.SetFault(ControllerSim::Fault::kTruncate);
  EXPECT_EQ(Send(kAck2), Hex("00 00 00"));
  EXPECT_EQ(Send(kPoll), Hex("02"));
  EXPECT_EQ(sim_.State().stored, 1u);
}

TEST_F(SimTest, SwipeLayoutTakesByteOneFromB1OrTheCard) {
  sim_.AddSwipe(0x00, 0, 0x12D687, At(2024, 3, 5, 14, 7));
  sim_.AddSwipe(0x90, 0xF0, 0x12D687, At(2024, 3, 5, 14, 8));
  Send(kGetinf);
  Send(kAck2);
  EXPECT_EQ(Send(kAck2), Hex("00 12 D6 87 0E 07"));
  EXPECT_EQ(Send(kAck2), Hex("90 F0 D6 87 0E 08"));
  EXPECT_FALSE(sim_.AddSwipe(0x00, 0, 1, ptime()));
}

TEST_F(SimTest, RecordMemoryIsBoundedByTheCountField) {
  for (std::size_t i = 0; i < ControllerSim::kMaxRecords; ++i) {
    ASSERT_TRUE(sim_.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0)));
  }
  EXPECT_FALSE(sim_.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0)));
  EXPECT_EQ(Send(kOpdoor), Hex("26 26 26")) << "the opening is still acknowledged";
  EXPECT_EQ(sim_.State().stored, ControllerSim::kMaxRecords);
  EXPECT_EQ(Send(kGetinf), Hex("26 26 06 06 FF FF 00"));
}

TEST_F(SimTest, ReceivedKeepsTheLatestRequests) {
  for (std::size_t i = 0; i < ControllerSim::kReceivedKept + 5; ++i) Send(kPoll);
  Send(kOpdoor);
  const ControllerSim::Snapshot s = sim_.State();
  EXPECT_EQ(s.received.size(), ControllerSim::kReceivedKept);
  EXPECT_EQ(s.received.back(), "OPDOOR");
  EXPECT_EQ(sim_.ReceivedCount(), ControllerSim::kReceivedKept + 6);
}

}  // namespace
