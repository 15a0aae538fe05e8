// RefreshStatus holds the device's lock around its poll only: the door
// contact's save runs without it, so a control request on another thread is
// answered while a save waits out a locked file; and requests beside rounds
// on two threads touch no shared member unguarded (the TSan build shows it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/plugin_clock.h"
#include "tests/support/control_request.h"
#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"

namespace {

TEST(RefreshStatusLocking, ARequestIsAnsweredWhileADoorEventSaveWaitsForALock) {
  DoorRig rig;
  SqlFile other;
  other.Exec("BEGIN IMMEDIATE");  // the door opening's save waits for this
  // The transition's save reads the clock just before it begins: that is
  // the sign that the round is in its save.
  std::atomic<bool> saving{false};
  const boost::posix_time::ptime now = rig.now;
  PluginClock::Set([&saving, now] {
    saving = true;
    return now;
  });
  rig.controller->SetDi(0, 1);
  std::atomic<bool> round_done{false};
  std::thread round([&] {
    rig.device->RefreshStatus();
    round_done = true;
  });
  while (!saving) std::this_thread::yield();
  EXPECT_EQ(Control(*rig.device, kOpenDoor, kOpenRequest).result, 0);
  EXPECT_FALSE(round_done) << "the request waited for the save";
  other.Exec("ROLLBACK");
  round.join();
  PluginClock::Set([now] { return now; });  // before `saving` goes
  EXPECT_TRUE(rig.device->door_open_);
}

TEST(RefreshStatusLocking, RequestsOnAnotherThreadBesideRounds) {
  DoorRig rig;
  constexpr int kRounds = 100;
  std::thread rounds([&] {
    for (int i = 0; i < kRounds; ++i) {
      rig.controller->SetDi(0, (i + 1) % 2);  // a transition every round
      rig.device->RefreshStatus();
      rig.Feed(Hex("00"));
      rig.device->OnDiChange();
    }
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Control(*rig.device, kOpenDoor, kOpenRequest).result, 0);
  rounds.join();
  EXPECT_EQ(rig.Rows().size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
