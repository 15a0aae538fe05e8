// The simulated controller against the real door device, byte for byte: what
// the device writes goes to the controller, the controller's answer to the
// device's process(), as on a line with nothing lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/support/control_request.h"
#include "tests/support/door_rig.h"
#include "tests/support/sim_link.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using ::testing::ElementsAre;

const char kAddRequest[] = R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})";
const char kDeleteRequest[] = R"({"1234567":{}})";

struct Event {
  std::string time;
  long long type;
  std::string card;
  std::string reason;
  bool operator==(const Event& o) const {
    return time == o.time && type == o.type && card == o.card && reason == o.reason;
  }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.time << ", " << e.type << ", '" << e.card << "', " << e.reason << "}";
}

std::vector<Event> Events(const DoorRig& rig) {
  std::vector<Event> events;
  for (const DoorRig::Row& r : rig.Rows())
    events.push_back({r.EventTime.value_or("NULL"), r.EventType, r.CardNo, r.Reason});
  return events;
}

// Past the hold-off that a pending control request puts on the poll.
void PastHoldOff(DoorRig& rig) { rig.AdvanceClock(seconds(6)); }

TEST(SimAgainstDevice, ReadoutOfThreeSwipesStoresThreeEventsAndEmptiesTheController) {
  DoorRig rig;
  SimLink link(rig);
  link.sim.AddSwipe(0x00, 0, 1234567, At(2024, 3, 5, 14, 7));
  link.sim.AddSwipe(0x30, 0, 42, At(2024, 3, 5, 23, 59));
  link.sim.AddSwipe(0x90, 0xF0, 0, At(2024, 3, 6, 0, 1));

  EXPECT_EQ(link.Round(), 0);
  EXPECT_THAT(Events(rig), ElementsAre(Event{"2024-03-05 14:07:00", 1, "1234567", "正常打卡"},
                                       Event{"2024-03-05 23:59:00", 10, "42", "非注册卡打卡"},
                                       Event{"2024-03-06 00:01:00", 6, "", "密码开门"}));
  EXPECT_EQ(link.sim.State().stored, 0u);
  EXPECT_FALSE(link.sim.State().readout_active);
  EXPECT_EQ(rig.device->state_, reply_state::kPollReply);
  // The device ended on the lone '&', which the controller took as the
  // release of the last record.
  EXPECT_EQ(link.sim.State().received.back(), "ACK");
  EXPECT_EQ(link.TakeDeviceBytes(), Hex(""));
  EXPECT_EQ(link.Round(), 0) << "nothing left: a plain poll reply";
  EXPECT_EQ(Events(rig).size(), 3u);
}

TEST(SimAgainstDevice, SecondQuietPollSetsTheControllerClock) {
  DoorRig rig;
  SimLink link(rig, 5, At(2020, 1, 1, 0, 0));
  EXPECT_EQ(link.Round(), 0);
  EXPECT_EQ(link.sim.State().clock_set_count, 0);
  rig.AdvanceClock(seconds(1));
  EXPECT_EQ(link.Round(), 0);
  EXPECT_EQ(link.sim.State().clock_set_count, 1);
  EXPECT_EQ(link.sim.State().clock, ptime(date(2024, 3, 5), time_duration(14, 7, 10)));
  EXPECT_THAT(link.sim.State().received, ElementsAre("POLL", "POLL", "STIMER 2024-03-05 14:07:10"));
}

TEST(SimAgainstDevice, RemoteOpeningIsAcknowledgedAndReadOutLater) {
  DoorRig rig;
  SimLink link(rig);
  rig.AdvanceClock(seconds(2 * 60));
  EXPECT_EQ(Control(*rig.device, kOpenDoor, kOpenRequest).result, 0);
  EXPECT_EQ(link.Pump(), 0);
  EXPECT_EQ(rig.device->ctrl_result_, ctrl_result::kAcknowledged);
  EXPECT_EQ(link.sim.State().stored, 1u);

  PastHoldOff(rig);
  link.Round();
  EXPECT_THAT(Events(rig), ElementsAre(Event{"2024-03-05 14:09:00", 4, "", "远程开门-门禁控制器事件"}));
  EXPECT_EQ(rig.device->ctrl_pending_, 0) << "the readout's end clears the pending request";
}

TEST(SimAgainstDevice, WrongAcknowledgementOfAnOpeningIsSeenAsRefused) {
  DoorRig rig;
  SimLink link(rig);
  link.sim.SetFault(ControllerSim::Fault::kWrongAck);
  Control(*rig.device, kOpenDoor, kOpenRequest);
  EXPECT_EQ(link.Pump(), 0);
  EXPECT_EQ(rig.device->ctrl_result_, ctrl_result::kRefused);
}

TEST(SimAgainstDevice, CardAddedAndDeletedInTheControllerList) {
  DoorRig rig;
  SimLink link(rig);
  EXPECT_EQ(Control(*rig.device, kAddCard, kAddRequest).result, 0);
  EXPECT_EQ(link.Pump(), 0);
  EXPECT_EQ(rig.device->ctrl_result_, ctrl_result::kAcknowledged);
  EXPECT_EQ(rig.device->ctrl_pending_, 0);
  const ControllerSim::Snapshot added = link.sim.State();
  ASSERT_EQ(added.cards.size(), 1u);
  EXPECT_EQ(added.cards[0].id, 1234567u);
  EXPECT_EQ(added.cards[0].number, "0012345678");
  EXPECT_EQ(added.cards[0].end_date, "2025-06-30");

  EXPECT_EQ(Control(*rig.device, kDeleteCard, kDeleteRequest).result, 0);
  EXPECT_EQ(link.Pump(), 0);
  EXPECT_EQ(rig.device->ctrl_result_, ctrl_result::kAcknowledged);
  EXPECT_TRUE(link.sim.State().cards.empty());
  EXPECT_THAT(link.sim.State().received, ElementsAre("ADDLST 1234567", "DELLST 1234567"));
}

// What the device makes of the card faults, as the report request gives it:
// a refusal is refused, an ignored request stays unanswered; the list keeps
// the card it had either way.
TEST(SimAgainstDevice, CardFaultsAreSeenByTheDeviceAsRefusedOrUnanswered) {
  const struct {
    const char* name;
    ControllerSim::CardFault fault;
    int pumped;  // process's last result; -1: never fed
    std::int32_t reported;
  } cases[] = {
      {"refused", ControllerSim::CardFault::kRefuse, 0, ctrl_result::kRefused},
      {"ignored", ControllerSim::CardFault::kIgnore, -1, ctrl_result::kNone},
  };
  for (const auto& c : cases) {
    for (const char* request : {kAddRequest, kDeleteRequest}) {
      SCOPED_TRACE(std::string(c.name) + " " + request);
      DoorRig rig;
      SimLink link(rig);
      const int code = request == kAddRequest ? kAddCard : kDeleteCard;
      if (code == kDeleteCard) {
        Control(*rig.device, kAddCard, kAddRequest);
        link.Pump();
      }
      const std::size_t cards_before = link.sim.State().cards.size();
      link.sim.SetCardFault(c.fault);
      EXPECT_EQ(Control(*rig.device, code, request).result, 0);
      EXPECT_EQ(link.Pump(), c.pumped);
      EXPECT_EQ(Control(*rig.device, 0, "").out, c.reported);
      EXPECT_EQ(link.sim.State().cards.size(), cards_before);
      link.sim.SetCardFault(ControllerSim::CardFault::kNormal);
      EXPECT_EQ(Control(*rig.device, code, request).result, 0);
      link.Pump();
      EXPECT_EQ(Control(*rig.device, 0, "").out, ctrl_result::kAcknowledged) << "normal again";
      EXPECT_EQ(link.sim.State().cards.size(), code == kAddCard ? 1u : 0u);
    }
  }
}

TEST(SimAgainstDevice, DeletionOfAnUnconvertibleIdLeavesCardsAndLineIntact) {
  DoorRig rig;
  SimLink link(rig);
  EXPECT_EQ(link.Round(), 0);  // a completed round, which the hold-off counts from
  Control(*rig.device, kAddCard, kAddRequest);
  link.Pump();
  // Whether the device sends the DELLST frame alone or nothing at all, the
  // controller must delete nothing and answer the next poll.
  Control(*rig.device, kDeleteCard, R"({"abc":{}})");
  link.Pump();
  link.sim.OnIdle();  // the line is quiet for the device's reply timeout
  PastHoldOff(rig);
  EXPECT_EQ(link.Round(), 0) << "second quiet poll: the clock setting is acknowledged";
  EXPECT_EQ(link.sim.State().cards.size(), 1u);
  EXPECT_EQ(link.sim.State().received.back(), "STIMER 2024-03-05 14:07:15");
}

TEST(SimAgainstDevice, ReadoutCutShortResumesWithoutLossOrDuplicates) {
  DoorRig rig;
  SimLink link(rig);
  link.sim.AddSwipe(0x00, 0, 1, At(2024, 3, 5, 10, 0));
  link.sim.AddSwipe(0x00, 0, 2, At(2024, 3, 5, 10, 1));
  link.sim.AddSwipe(0x00, 0, 3, At(2024, 3, 5, 10, 2));
  // Count reply, header, record 1 pass; record 2 arrives truncated. The
  // device waits for the rest until its reply timeout, then polls again.
  rig.device->RefreshStatus();
  std::vector<unsigned char> reply = link.sim.OnBytes(link.TakeDeviceBytes());  // poll -> 02
  rig.Feed(reply);
  for (int item = 0; item < 3; ++item) rig.Feed(link.sim.OnBytes(link.TakeDeviceBytes()));
  link.sim.SetFault(ControllerSim::Fault::kTruncate);
  EXPECT_EQ(rig.Feed(link.sim.OnBytes(link.TakeDeviceBytes())), 1) << "the device awaits the rest of the record";
  EXPECT_EQ(Events(rig).size(), 1u);

  rig.AdvanceClock(seconds(1));
  EXPECT_EQ(link.Round(), 0);
  std::vector<std::string> cards;
  for (const Event& e : Events(rig)) cards.push_back(e.card);
  EXPECT_THAT(cards, ElementsAre("1", "2", "3"));
  EXPECT_EQ(link.sim.State().stored, 0u);
}

TEST(SimAgainstDevice, GarbledCountReplyEndsTheRoundAndTheNextOneReadsOut) {
  DoorRig rig;
  SimLink link(rig);
  link.sim.AddSwipe(0x00, 0, 77, At(2024, 3, 5, 10, 0));
  rig.device->RefreshStatus();
  rig.Feed(link.sim.OnBytes(link.TakeDeviceBytes()));
  link.sim.SetFault(ControllerSim::Fault::kGarbage);
  EXPECT_EQ(rig.Feed(link.sim.OnBytes(link.TakeDeviceBytes())), 0);
  EXPECT_TRUE(Events(rig).empty());
  EXPECT_EQ(link.Round(), 0);
  ASSERT_EQ(Events(rig).size(), 1u);
  EXPECT_EQ(Events(rig)[0].card, "77");
}

}  // namespace
