/*
 * Drives a simulated door controller, and a bus of several, from two sides: text control lines,
 * answered in JSON, and raw request bytes given to OnBytes, answered with the bytes for the line.
 * A typical test changes something through one side and observes it through the other, so a swipe
 * entered as text is read back in hex. The clock is pinned to 2024-03-05 14:07:09, which lets
 * times in replies be compared exactly. Steps within a test depend on their order, because stored
 * records, pending faults and the log of received requests carry over from one call to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"
#include "sim/control_commands.h"
#include "sim/controller_sim.h"
#include "sim/sim_bus.h"
#include "tests/support/door_rig.h"
#include "tests/support/sim_link.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

class SimControlTest : public ::testing::Test {
 protected:
  std::string Do(const std::string& line) { return HandleControlLine(sim_, line, &quit_); }

  // Pinned before the controller is made: its clock runs on from this.
  ptime now_{date(2024, 3, 5), time_duration(14, 7, 9)};
  // Members are built in declaration order and destroyed in reverse, so now_ must stay above the
  // pin that takes its address, and the pin above sim_.
  ClockPin pin_{&now_};
  ControllerSim sim_{5, ptime(date(2024, 3, 5), time_duration(14, 7, 9))};
  bool quit_ = false;
};

// A readout sends the date first (18 03 05 is 24-03-05), then one record per "26 FA": code, three
// card bytes, hour, minute. Card 1234567 is 12 D6 87 and 09:30 is 09 1E; the two swipes without a
// time get the pinned 14:07, 0E 07. Numbers may be decimal or hex, with either case of the prefix
// and extra spaces.
TEST_F(SimControlTest, SwipeStoresARecordAtTheGivenOrCurrentTime) {
  EXPECT_EQ(Do("swipe 0 1234567 09:30"), "{\"ok\":true,\"stored\":1}");
  EXPECT_EQ(Do("swipe 0x30 42"), "{\"ok\":true,\"stored\":2}");
  EXPECT_EQ(Do("  swipe   0X92   0xF20000  "), "{\"ok\":true,\"stored\":3}");
  sim_.OnBytes(Hex("05 09 A7 47 45 54 49 4E 46 00 B0 00 00 26"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("00 12 D6 87 09 1E"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("30 00 00 2A 0E 07"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("92 F2 00 00 0E 07"));
}

TEST_F(SimControlTest, SwipesStoresManyRecordsWithConsecutiveCards) {
  EXPECT_EQ(Do("swipes 3 0 1234567 09:30"), "{\"ok\":true,\"stored\":3}");
  // A count of zero is accepted and leaves the total at 3. The next request would make 3 + 65533 =
  // 65536, one more than the memory holds.
  EXPECT_EQ(Do("swipes 0 0 1"), "{\"ok\":true,\"stored\":3}");
  // All or none: a count past the memory adds nothing.
  EXPECT_EQ(Do("swipes 65533 0 1").rfind("{\"ok\":false,\"error\":\"record memory full", 0), 0u);
  EXPECT_EQ(sim_.State().stored, 3u);
  sim_.OnBytes(Hex("05 09 A7 47 45 54 49 4E 46 00 B0 00 00 26"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("00 12 D6 87 09 1E"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("00 12 D6 88 09 1E"));
  EXPECT_EQ(sim_.OnBytes(Hex("26 FA")), Hex("00 12 D6 89 09 1E"));
  // Each "26" acknowledges the record sent before it, so three records read leave only the last
  // one stored, and 1 + 65534 = 65535 just fits.
  EXPECT_EQ(Do("swipes 65534 0 1"), "{\"ok\":true,\"stored\":65535}");  // one left unacknowledged
}

TEST_F(SimControlTest, BadRequestsAreAnsweredWithAnError) {
  // Several lines sit one step past a limit: 256 for a one-byte code, 16777216 for a three-byte
  // card, and two cards from 16777215, where only the second overflows. The checks after the loop
  // show that a refused line stores nothing and does not set the quit flag.
  const char* const lines[] = {
      "",
      "swipe",
      "swipe 0",
      "swipe 256 1",
      "swipe -1 1",
      "swipe 0 16777216",
      "swipe 0 12x",
      "swipe 0 1 24:00",
      "swipe 0 1 12:60",
      "swipe 0 1 1230",
      "swipe 0 1 12:30 extra",
      "swipes",
      "swipes 2 0",
      "swipes 65536 0 1",
      "swipes x 0 1",
      "swipes 2 0 16777215",
      "swipes 2 0 1 25:00",
      "swipes 2 0 1 12:30 extra",
      "fault",
      "fault sometimes",
      "fault silence -2",
      "fault silence 1 2",
      "cards",
      "cards refuse -1",
      "cards refuse 1 2",
      "cards sometimes",
      "cards normal 3",
      "state now",
      "open the door",
      "SWIPE 0 1",
  };
  for (const char* line : lines) {
    const std::string reply = Do(line);
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << "'" << line << "' -> " << reply;
  }
  EXPECT_EQ(sim_.State().stored, 0u);
  EXPECT_FALSE(quit_);
}

TEST_F(SimControlTest, FaultIsSetForTheGivenCount) {
  // The count is used up by requests: two polls go unanswered and the third gets its normal reply.
  // Without a count, wrong-ack would still be pending at the door request below, so the plain 26
  // 26 26 shows that "fault none" cleared it.
  EXPECT_EQ(Do("fault silence 2"), "{\"ok\":true}");
  EXPECT_TRUE(sim_.OnBytes(Hex("05 00")).empty());
  EXPECT_TRUE(sim_.OnBytes(Hex("05 00")).empty());
  EXPECT_EQ(sim_.OnBytes(Hex("05 00")), Hex("00"));
  EXPECT_EQ(Do("fault wrong-ack"), "{\"ok\":true}");
  EXPECT_EQ(Do("fault none"), "{\"ok\":true}");
  EXPECT_EQ(sim_.OnBytes(Hex("05 09 B1 4F 50 44 4F 4F 52 00 B8 00 00")), Hex("26 26 26"));
}

TEST_F(SimControlTest, StateReportsClockCardsAndRequestsInOrder) {
  sim_.OnBytes(Hex("05 09 A3 53 54 49 4D 45 52 00 B7 18 03 05 03 0E 07 09 1D"));
  sim_.OnBytes(
      Hex("05 09 A8 41 44 44 4C 53 54 00 A2 "
          "55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00"));
  sim_.OnBytes(Hex("05 00"));
  // The clock was set once by the first request, and "received" lists all three in arrival order,
  // the poll included.
  EXPECT_EQ(Do("state"),
            "{\"ok\":true,\"address\":5,\"clock\":\"2024-03-05 14:07:09\",\"clock_set_count\":1,\"stored\":0,"
            "\"cards\":[{\"id\":1234567,\"number\":\"0012345678\",\"end_date\":\"2025-06-30\"}],"
            "\"card_requests\":1,\"card_requests_by_id\":{\"1234567\":1},"
            "\"received\":[\"STIMER 2024-03-05 14:07:09\",\"ADDLST 1234567\",\"POLL\"]}");
}

TEST_F(SimControlTest, CardFaultsAreSetForACountOrUntilNormal) {
  const std::string add =
      "05 09 A8 41 44 44 4C 53 54 00 A2 "
      "55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00";
  EXPECT_EQ(Do("cards refuse 1"), "{\"ok\":true}");
  EXPECT_EQ(sim_.OnBytes(Hex(add)), Hex("26 15 15"));
  EXPECT_EQ(sim_.OnBytes(Hex(add)), Hex("26 26 00"));
  EXPECT_EQ(Do("cards ignore"), "{\"ok\":true}");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sim_.OnBytes(Hex(add)).empty()) << i;
  EXPECT_EQ(Do("cards normal"), "{\"ok\":true}");
  EXPECT_EQ(sim_.OnBytes(Hex(add)), Hex("26 26 00"));
  const std::string state = Do("state");
  // Refused and ignored requests count too: 1 refused, 1 accepted, 3 ignored and 1 accepted make
  // 6.
  EXPECT_NE(state.find("\"card_requests\":6,\"card_requests_by_id\":{\"1234567\":6}"), std::string::npos) << state;
  // Through the line's control requests, for the controller named only.
  SimBus bus({5, 6}, now_);
  EXPECT_EQ(HandleBusControlLine(bus, "address 6 cards refuse", &quit_), "{\"ok\":true}");
  // Only the leading address byte is replaced; the check byte A2 can stay because it does not
  // cover the address.
  EXPECT_EQ(bus.OnBytes(Hex("06" + add.substr(2))), Hex("26 15 15"));
  EXPECT_EQ(bus.OnBytes(Hex(add)), Hex("26 26 00"));
}

TEST_F(SimControlTest, CardNumbersWithStrayBytesStillGiveValidJson) {
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString(std::string("\x01\xFF", 2)), "\"\\u0001\\u00ff\"");
  EXPECT_EQ(JsonString("0012345678"), "\"0012345678\"");
}

TEST_F(SimControlTest, QuitIsAcknowledgedAndFlagged) {
  EXPECT_EQ(Do("quit"), "{\"ok\":true}");
  EXPECT_TRUE(quit_);
}

// Three controllers on one line: each answers its own address, and the
// control requests reach the one they name.
TEST(SimBusTest, EachControllerAnswersItsOwnAddressAndTheControlLineNamesOne) {
  ptime now(date(2024, 3, 5), time_duration(14, 7, 9));
  ClockPin pin(&now);
  SimBus bus({5, 6, 7}, now);
  bool quit = false;
  auto Do = [&](const std::string& line) { return HandleBusControlLine(bus, line, &quit); };

  EXPECT_EQ(Do("address 7 swipe 0 1234567 14:07"), "{\"ok\":true,\"stored\":1}");
  EXPECT_EQ(Do("address 6 fault silence 1"), "{\"ok\":true}");
  // Four polls in one call: 5 has no records and answers 00, 6 is silenced, 7 holds a swipe and
  // answers 02, and nobody is at 8. The replies are joined in order, leaving 00 02.
  EXPECT_EQ(bus.OnBytes(Hex("05 00 06 00 07 00 08 00")), Hex("00 02"));
  EXPECT_EQ(bus.OnBytes(Hex("06 00")), Hex("00"));  // its one silence is spent
  // Without an address, a request goes to the first controller.
  EXPECT_EQ(Do("swipe 0 42"), "{\"ok\":true,\"stored\":1}");
  EXPECT_EQ(bus.OnBytes(Hex("05 00")), Hex("02"));
  EXPECT_NE(Do("state").find("\"address\":5"), std::string::npos);
  EXPECT_NE(Do("address 0x07 state").find("\"address\":7,"), std::string::npos);

  EXPECT_EQ(Do("address 8 state"), "{\"ok\":false,\"error\":\"no controller at address 8 on this line\"}");
  EXPECT_EQ(Do("address x state"), "{\"ok\":false,\"error\":\"usage: address N REQUEST...\"}");
  // The address is valid here, but nothing is left once it is taken off.
  EXPECT_EQ(Do("address 6"), "{\"ok\":false,\"error\":\"empty request\"}");
  EXPECT_EQ(Do("address 6 quit"), "{\"ok\":true}");
  EXPECT_TRUE(quit);
}

// A readout with one controller does not disturb the others, which see
// its acknowledgements as bytes that start no request.
TEST(SimBusTest, AReadoutOfOneLeavesTheOthersListening) {
  ptime now(date(2024, 3, 5), time_duration(14, 7, 9));
  ClockPin pin(&now);
  SimBus bus({5, 6}, now);
  bus.Find(6)->AddSwipe(0x00, 0, 1234567, now);
  EXPECT_EQ(bus.OnBytes(Hex("06 09 A7 47 45 54 49 4E 46 00 B0 00 00 26")), Hex("26 26 06 06 00 01 00"));
  EXPECT_EQ(bus.OnBytes(Hex("26 FA")), Hex("FA FA FA 18 03 05"));
  EXPECT_EQ(bus.OnBytes(Hex("26 FA")), Hex("00 12 D6 87 0E 07"));
  // A lone 26 acknowledges the last record without asking for another, so the reply is empty and
  // controller 6 ends with nothing stored.
  EXPECT_EQ(bus.OnBytes(Hex("26")), Hex(""));
  EXPECT_EQ(bus.OnBytes(Hex("05 00")), Hex("00"));
  // The one entry is the poll just above; the readout bytes meant for 6 left no trace in the log
  // of 5.
  EXPECT_TRUE(bus.Find(5)->State().received.size() == 1u);
  EXPECT_EQ(bus.Find(6)->State().stored, 0u);
  EXPECT_EQ(bus.Find(9), nullptr);
}

}  // namespace
