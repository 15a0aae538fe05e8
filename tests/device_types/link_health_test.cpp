// One device's link state and counters.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_types/link_health.h"

namespace {

using qelhost::ExchangeReport;
using qelhost::LinkFigures;
using qelhost::LinkHealth;
using qelhost::LinkState;
using qelhost::LinkTime;
using Clock = LinkHealth::Clock;
using std::chrono::seconds;

ExchangeReport Poll(bool answered) {
  ExchangeReport r;
  r.poll = true;
  r.ended = answered;
  r.any_byte = answered;
  return r;
}

// A door whose clock moves only when the test says so.
struct HealthRig {
  explicit HealthRig(int interval_s = 30) : health(seconds(interval_s)) {}
  std::string Exchange(const ExchangeReport& r) { return health.OnExchange(r, now, LinkTime::Now()); }
  LinkHealth health;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
};

TEST(RunnerLink, ThreeMissesMarkTheDoorOfflineAndItsFirstReplyBringsItBack) {
  HealthRig rig;
  EXPECT_EQ(rig.health.Figures().state, LinkState::kStale);  // nothing heard yet
  EXPECT_EQ(rig.Exchange(Poll(true)), "");
  EXPECT_EQ(rig.health.Figures().state, LinkState::kOnline);
  EXPECT_FALSE(rig.health.Figures().stale_since);
  ASSERT_TRUE(rig.health.Figures().last_reply);

  EXPECT_EQ(rig.Exchange(Poll(false)), "");
  EXPECT_EQ(rig.health.Figures().state, LinkState::kStale);
  EXPECT_TRUE(rig.health.Figures().stale_since);
  EXPECT_EQ(rig.Exchange(Poll(false)), "");
  EXPECT_TRUE(rig.health.PollDue(rig.now));
  const std::string offline = rig.Exchange(Poll(false));
  EXPECT_EQ(
      offline.rfind("offline: 3 polls unanswered in a row; probed after 2 s, then ever less often up to every 30 s", 0),
      0u)
      << offline;
  EXPECT_EQ(rig.health.Figures().state, LinkState::kOffline);
  EXPECT_TRUE(rig.health.Figures().offline_since);

  // Between probes its polls stay off the wire; the first probe comes soon.
  EXPECT_FALSE(rig.health.PollDue(rig.now));
  EXPECT_FALSE(rig.health.PollDue(rig.now + std::chrono::milliseconds(1999)));
  rig.now += seconds(2);
  EXPECT_TRUE(rig.health.PollDue(rig.now));
  // An unanswered probe puts the next one half as far again, silently.
  EXPECT_EQ(rig.Exchange(Poll(false)), "");
  EXPECT_FALSE(rig.health.PollDue(rig.now + std::chrono::milliseconds(2999)));
  rig.now += seconds(3);
  const std::string back = rig.Exchange(Poll(true));
  EXPECT_EQ(back.rfind("back online (offline since ", 0), 0u) << back;
  const LinkFigures f = rig.health.Figures();
  EXPECT_EQ(f.state, LinkState::kOnline);
  EXPECT_EQ(f.misses, 0);
  EXPECT_FALSE(f.offline_since);
  EXPECT_FALSE(f.stale_since);
  EXPECT_EQ(f.polls, 6u);
  EXPECT_EQ(f.replies, 2u);
  EXPECT_EQ(f.timeouts, 4u);
  EXPECT_TRUE(rig.health.PollDue(rig.now));
}

// The gap between probes starts at kFirstProbe and grows by half each time
// up to the offline poll interval; an interval of 0 probes every round.
TEST(RunnerLink, ProbesBackOffFromTwoSecondsToTheOfflineInterval) {
  using std::chrono::milliseconds;
  const struct {
    int interval_s;
    std::vector<int> gaps_ms;
  } cases[] = {{30, {2000, 3000, 4500, 6750, 10125, 15187, 22780, 30000, 30000}},
               {5, {2000, 3000, 4500, 5000, 5000}},
               {1, {1000, 1000}},
               {0, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_s);
    HealthRig rig(c.interval_s);
    EXPECT_TRUE(rig.health.Probing());  // never answered yet
    rig.Exchange(Poll(true));
    EXPECT_FALSE(rig.health.Probing());
    for (int i = 0; i < LinkHealth::kMissesOffline; ++i) rig.Exchange(Poll(false));
    EXPECT_TRUE(rig.health.Probing());
    for (int gap : c.gaps_ms) {
      EXPECT_EQ(rig.health.ProbeDueSince(), rig.now + milliseconds(gap));
      if (gap > 0) {
        EXPECT_FALSE(rig.health.PollDue(rig.now + milliseconds(gap - 1)));
      }
      rig.now += milliseconds(gap);
      EXPECT_TRUE(rig.health.PollDue(rig.now));
      rig.Exchange(Poll(false));
    }
    rig.Exchange(Poll(true));
    EXPECT_FALSE(rig.health.Probing());
    EXPECT_TRUE(rig.health.PollDue(rig.now));
  }
}

TEST(RunnerLink, AFlappingDoorLogsOneOfflineLineAnInterval) {
  HealthRig rig;
  auto go_offline = [&] {
    std::string line;
    for (int i = 0; i < LinkHealth::kMissesOffline; ++i) line = rig.Exchange(Poll(false));
    return line;
  };
  EXPECT_NE(go_offline(), "");
  rig.now += seconds(30);
  EXPECT_NE(rig.Exchange(Poll(true)), "");
  // Within the interval: neither the offline line nor its back-online one.
  EXPECT_EQ(go_offline(), "");
  EXPECT_EQ(rig.health.Figures().state, LinkState::kOffline);
  rig.now += seconds(30);
  EXPECT_EQ(rig.Exchange(Poll(true)), "");
  rig.now += LinkHealth::kOfflineLogInterval;
  EXPECT_NE(go_offline(), "");
}

TEST(RunnerLink, AnyByteShowsTheDoorIsThereButOnlyAnEndedExchangeIsAReply) {
  HealthRig rig;
  for (int i = 0; i < 2; ++i) rig.Exchange(Poll(false));
  ExchangeReport cut = Poll(false);
  cut.any_byte = true;  // bytes, but the device never ended the exchange
  rig.Exchange(cut);
  ExchangeReport wrong = Poll(true);
  wrong.unexpected = true;
  rig.Exchange(wrong);
  // A control request's exchange is counted, but not as a poll or a miss.
  ExchangeReport control;
  rig.Exchange(control);
  rig.health.OnControl(0);
  rig.health.OnControl(0);
  rig.health.OnControl(-1);
  rig.health.OnLateBytes();
  const LinkFigures f = rig.health.Figures();
  EXPECT_EQ(f.polls, 4u);
  EXPECT_EQ(f.replies, 1u);
  EXPECT_EQ(f.timeouts, 3u);
  EXPECT_EQ(f.garbled, 3u);
  EXPECT_EQ(f.misses, 0);
  EXPECT_EQ(f.state, LinkState::kStale);
  EXPECT_EQ(f.control, (std::map<int, std::uint64_t>{{-1, 1}, {0, 2}}));
}

TEST(RunnerLink, FiguresAreLoggedOnceAMinuteWhenMoreThanPollsMoved) {
  HealthRig rig;
  rig.Exchange(Poll(true));
  const std::string first = rig.health.FiguresLine(rig.now);
  EXPECT_EQ(first,
            "link online: polls 1, replies 1, timeouts 0, garbled 0, readouts 0, clock settings 0, control requests by "
            "result {}");
  rig.health.OnReadout();
  EXPECT_EQ(rig.health.FiguresLine(rig.now + seconds(59)), "");  // not yet a minute
  EXPECT_NE(rig.health.FiguresLine(rig.now + seconds(60)), "");
  // A minute of routine rounds is not worth a line.
  for (int i = 0; i < 60; ++i) rig.Exchange(Poll(true));
  EXPECT_EQ(rig.health.FiguresLine(rig.now + seconds(120)), "");
  rig.health.OnClockSetting();
  rig.health.OnControl(0);
  EXPECT_EQ(rig.health.FiguresLine(rig.now + seconds(180)),
            "link online: polls 61, replies 61, timeouts 0, garbled 0, readouts 1, clock settings 1, control requests "
            "by result {0: 1}");
}

// Rounds whose port is not open are missed polls like unanswered ones, in
// one count with them, but nothing is counted as sent; while they last, the
// probe is due at once, whatever back-off silence had built up.
TEST(RunnerLink, RoundsWithoutAnOpenPortCountAsMissesAndKeepTheProbeDue) {
  HealthRig rig;
  EXPECT_EQ(rig.Exchange(Poll(true)), "");
  EXPECT_EQ(rig.Exchange(Poll(false)), "");
  EXPECT_EQ(rig.health.OnNoLine(rig.now, LinkTime::Now()), "");
  EXPECT_EQ(rig.health.Figures().state, LinkState::kStale);
  const std::string offline = rig.health.OnNoLine(rig.now, LinkTime::Now());
  EXPECT_EQ(offline.rfind("offline: its port has not been open for 3 rounds in a row; polled as soon as it opens", 0),
            0u)
      << offline;
  LinkFigures f = rig.health.Figures();
  EXPECT_EQ(f.state, LinkState::kOffline);
  EXPECT_EQ(f.polls, 2u);
  EXPECT_EQ(f.timeouts, 1u);
  EXPECT_TRUE(f.offline_since);
  EXPECT_TRUE(rig.health.PollDue(rig.now));

  // Offline through silence, its probes far apart; the adapter goes and comes.
  HealthRig silent(3600);
  for (int i = 0; i < 30; ++i) {
    silent.now += seconds(3600);
    silent.Exchange(Poll(false));
  }
  ASSERT_FALSE(silent.health.PollDue(silent.now + seconds(60)));
  EXPECT_EQ(silent.health.OnNoLine(silent.now, LinkTime::Now()), "");  // already said
  EXPECT_TRUE(silent.health.PollDue(silent.now));
  // Its next silence backs off from the first probe again.
  silent.Exchange(Poll(false));
  EXPECT_TRUE(silent.health.PollDue(silent.now + seconds(3)));
  EXPECT_FALSE(silent.health.PollDue(silent.now + seconds(2)));
}

}  // namespace
