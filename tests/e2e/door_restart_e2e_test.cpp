// Restarts soon after a door change: each run flips the door contact and the
// runner is stopped as soon as the last flip is stored, before the exchange
// that follows it can publish the door's block. The stored transitions of
// all the runs together must alternate, opening first, one per flip.
#include <string>
#include <vector>

#include "tests/e2e/end_to_end.h"
#include "tests/support/event_texts.h"

namespace {

using e2e::EndToEnd;

class DoorRestart : public EndToEnd {
 protected:
  std::vector<std::string> Transitions() {
    std::vector<std::string> reasons;
    for (const qelhost::StoredEvent& r : Rows()) {
      if (r.data_id == qelhost::kBenchDataId && (r.Reason == kOpening || r.Reason == kClosing)) {
        reasons.push_back(r.Reason);
      }
    }
    return reasons;
  }
};

TEST_F(DoorRestart, ThreeRestartsOfTenFlipsEachStoreEveryTransitionOnceInTurn) {
  constexpr int kRuns = 3;
  constexpr int kFlips = 10;  // even: each run ends closed, as the configuration starts it
  StartSim();
  WriteConfig(0);
  std::size_t expected = 0;
  for (int run = 0; run < kRuns; ++run) {
    StartRunner();
    for (int flip = 0; flip < kFlips; ++flip) {
      const Json::Value reply = qelhost::ControlDi(socket_, 0, flip % 2 == 0 ? 1 : 0, 20000);
      ASSERT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
      ++expected;
      ASSERT_TRUE(Until([&] { return Transitions().size() >= expected; }, 10000))
          << "run " << run << " flip " << flip << ": " << Transitions().size() << " stored";
    }
    // At once: the round that stored the last flip has not finished its poll.
    EXPECT_EQ(StopRunner(), 0) << "run " << run;
  }
  // One more start shows whether the last stop left the right state behind.
  StartRunner();
  ASSERT_TRUE(Until([&] { return Status()["devices"][0]["link"]["replies"].asUInt64() >= 2; }, 10000));
  EXPECT_EQ(StopRunner(), 0);

  const std::vector<std::string> stored = Transitions();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRuns * kFlips));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i], i % 2 == 0 ? kOpening : kClosing) << "transition " << i;
  }
}

}  // namespace
