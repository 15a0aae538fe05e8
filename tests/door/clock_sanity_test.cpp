// Controller clocks are set only from a plausible local time: one before the
// plug-in's build is a unit that booted without a right clock.
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "door/clock_sanity.h"
#include "door/reply_state.h"
#include "json/reader.h"
#include "tests/support/door_rig.h"
#include "tests/support/round_counter.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const char kStimer2025[] = "W3:05 P150 W4:09A35354494D455200B7 P150 W4:19060101000C0013";

struct ClockRig {
  ClockRig() : rounds(CountRounds(rig)) {
    rig.SetClock(time_from_string("2024-03-05 14:07:09"));
    clock_sanity::SetEarliest(time_from_string("2025-01-01 00:00:00"));
  }
  // One poll reply without stored records; returns process()'s result.
  int Reply() {
    rig.device->state_ = reply_state::kPollReply;
    return rig.Feed({0x00});
  }
  std::string Sent() {
    std::string t = rig.line->Transcript();
    rig.line->Clear();
    return t;
  }
  Json::Value Health() const {
    std::string text;
    Json::Value health;
    if (rig.controller->cache().Get("17:clock_health", text)) Json::Reader().parse(text, health);
    return health;
  }
  int LogLines(const std::string& part) const {
    int n = 0;
    for (const std::string& line : rig.controller->RecentLogs()) n += line.find(part) != std::string::npos;
    return n;
  }

  DoorRig rig;
  std::shared_ptr<CountingController> rounds;
};

TEST(ClockSanity, BuildDateIsADayOfThisCentury) {
  const ptime built = clock_sanity::BuildDate();
  EXPECT_FALSE(built.is_special());
  EXPECT_GE(built, time_from_string("2024-01-01 00:00:00"));
  EXPECT_EQ(built.time_of_day().total_seconds(), 0);
  clock_sanity::SetEarliest(std::nullopt);
  EXPECT_EQ(clock_sanity::Earliest(), built);
  EXPECT_FALSE(clock_sanity::Plausible(built - boost::posix_time::seconds(1)));
  EXPECT_TRUE(clock_sanity::Plausible(built));
  EXPECT_FALSE(clock_sanity::Plausible(ptime()));
}

// An implausible clock: the setting due is held back (nothing on the wire, the
// exchange ends), logged once, counted in the clock health; the count keeps
// its cadence, and the first setting due once the clock is plausible goes out
// with the right time.
TEST(ClockSanity, SettingsFromAnImplausibleClockAreHeldBackAndShown) {
  ClockRig r;
  EXPECT_TRUE(r.Health().isNull());  // nothing written while nothing was held back
  EXPECT_EQ(r.Reply(), 0);           // only counts
  EXPECT_EQ(r.Reply(), 0);           // a setting was due
  EXPECT_EQ(r.Sent(), "");
  EXPECT_EQ(r.rounds->published, 2);
  EXPECT_EQ(r.rig.device->poll_count_, 2);
  EXPECT_EQ(r.rig.device->state_, reply_state::kPollReply);
  Json::Value health = r.Health();
  EXPECT_FALSE(health["clock_ok"].asBool());
  EXPECT_EQ(health["skipped_settings"].asUInt64(), 1u);
  EXPECT_EQ(health["last_skipped_time"].asString(), "2024-03-05 14:07:09");
  EXPECT_EQ(health["earliest"].asString(), "2025-01-01 00:00:00");
  EXPECT_EQ(health["reason"].asString(), "local time is before 2025-01-01 00:00:00");

  // The next one due (old count 361) is held back too, without a second line.
  r.rig.device->poll_count_ = 361;
  EXPECT_EQ(r.Reply(), 0);
  EXPECT_EQ(r.Sent(), "");
  EXPECT_EQ(r.rig.device->poll_count_, 1);
  EXPECT_EQ(r.Health()["skipped_settings"].asUInt64(), 2u);
  EXPECT_EQ(r.LogLines("controller clock not set"), 1);

  // The clock is put right: the next setting due (old count 1) goes out.
  r.rig.SetClock(time_from_string("2025-06-01 00:12:00"));
  EXPECT_EQ(r.Reply(), 1);
  EXPECT_EQ(r.Sent(), kStimer2025);
  EXPECT_EQ(r.rig.device->state_, reply_state::kClockAck);
  health = r.Health();
  EXPECT_TRUE(health["clock_ok"].asBool());
  EXPECT_EQ(health["skipped_settings"].asUInt64(), 2u);
  EXPECT_EQ(r.LogLines("trusted again"), 1);
  EXPECT_EQ(health["reason"].asString(), "");

  // Wrong again later: one more line.
  r.rig.SetClock(time_from_string("2024-03-05 14:07:09"));
  r.rig.device->poll_count_ = 361;
  EXPECT_EQ(r.Reply(), 0);
  EXPECT_EQ(r.LogLines("controller clock not set"), 2);
}

// The host's verdict on its own clock, in the cache: a suspect clock holds
// the setting back with the host's reason, whatever the plug-in thinks of
// the time; an entry that says trusted, or one the plug-in cannot read,
// leaves the plug-in's own check alone.
TEST(ClockSanity, TheHostsVerdictOnItsClockHoldsSettingsBack) {
  struct Case {
    const char* entry;  // nullptr: none
    bool sent;
  };
  const Case cases[] = {
      {nullptr, true},
      {R"({"trusted":true,"reason":""})", true},
      {"not json", true},
      {R"(["trusted", false])", true},
      {R"({"trusted":false,"reason":"2031-01-02 is 1500 days past the newest stored event"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : "no entry");
    ClockRig r;
    clock_sanity::SetEarliest(time_from_string("2024-01-01 00:00:00"));
    if (c.entry) r.rig.controller->cache().Put("unit_clock", c.entry);
    r.rig.device->poll_count_ = 1;
    EXPECT_EQ(r.Reply(), c.sent ? 1 : 0);
    EXPECT_EQ(r.Sent().empty(), !c.sent);
    if (!c.sent) {
      EXPECT_FALSE(r.Health()["clock_ok"].asBool());
      EXPECT_EQ(r.Health()["reason"].asString(),
                "the host holds the unit's clock suspect: 2031-01-02 is 1500 days past the newest stored event");
      EXPECT_EQ(r.LogLines("the host holds the unit's clock suspect"), 1);
      // Trusted again: the next setting due goes out.
      r.rig.controller->cache().Put("unit_clock", R"({"trusted":true,"reason":""})");
      r.rig.device->poll_count_ = 1;
      EXPECT_EQ(r.Reply(), 1);
      EXPECT_TRUE(r.Health()["clock_ok"].asBool());
    }
  }
}

}  // namespace
