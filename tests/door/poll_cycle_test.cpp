#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/support/door_rig.h"
#include "tests/support/round_counter.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

const char kPoll[] = "W3:05 P150 W4:00";
const char kOpened[] = "开关门记录-开启";
const char kClosed[] = "开关门记录-关闭";

}  // namespace

// The contact is followed on every call; only a change is stored, and any
// reading but 1 (a failed read included) counts as closed.
TEST(PollCycle, DoorContactTransitions) {
  struct Case {
    bool was_open;
    int reading;
    const char* reason;  // nullptr: nothing stored
    bool open_after;
  };
  const Case cases[] = {
      {false, 1, kOpened, true}, {true, 1, nullptr, true},   {true, 0, kClosed, false},  {true, -1, kClosed, false},
      {true, 2, kClosed, false}, {false, 0, nullptr, false}, {false, 2, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.was_open) + " reads " + std::to_string(c.reading));
    DoorRig rig;
    rig.device->door_open_ = c.was_open;
    rig.controller->SetDi(0, c.reading);
    EXPECT_EQ(rig.device->RefreshStatus(), 1);
    EXPECT_EQ(rig.device->door_open_, c.open_after);
    EXPECT_EQ(rig.device->door_data_.door_state, static_cast<std::int8_t>(c.reading));
    EXPECT_EQ(rig.device->door_data_.poll_state, 0);
    EXPECT_EQ(rig.line->Transcript(), kPoll);
    const auto rows = rig.Rows();
    if (c.reason == nullptr) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Reason, c.reason);
    EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:09");
    EXPECT_EQ(rows[0].EventType, 0);
    EXPECT_EQ(rows[0].CardNo, "");
    EXPECT_EQ(rows[0].ReaderChannel, 5);
    EXPECT_EQ(rows[0].data_id, 17);
  }
}

// A restart starts from the block under the plain data id. The publication
// at the end of an exchange writes it, but a stop may come between a stored
// transition and that: so the transition caches its block at once, and a
// device made anew on the cache starts from the last stored state, with
// nothing recorded again when the contact has not moved.
TEST(PollCycle, EachTransitionIsCachedAtOnceSoARestartStartsFromIt) {
  DoorRig rig;
  const Json::Value settings = [] {
    Json::Value s;
    s["appSetting"]["doorId"] = 5;
    s["appSetting"]["diId"] = 1;
    return s;
  }();
  for (int value : {1, 0, 1, 0}) {
    SCOPED_TRACE(value);
    rig.controller->SetDi(0, value);
    rig.device->RefreshStatus();  // its poll never answered: no publication
    std::string cached;
    ASSERT_TRUE(rig.controller->cache().Get("17", cached));
    ASSERT_EQ(cached.size(), 13u);
    EXPECT_EQ(cached[4], value);

    DoorProbe restarted;
    restarted.Init(rig.controller, 17, settings);
    EXPECT_EQ(restarted.door_open_, value == 1);
    restarted.AttachLine(rig.line);
    const std::size_t stored = rig.Rows().size();
    restarted.RefreshStatus();
    EXPECT_EQ(rig.Rows().size(), stored);
  }
  EXPECT_EQ(rig.Rows().size(), 4u);
}

TEST(PollCycle, OpenThenStayOpenThenCloseStoresTwoEvents) {
  DoorRig rig;
  rig.controller->SetDi(0, 1);
  rig.device->RefreshStatus();
  rig.AdvanceClock(seconds(3));
  rig.device->RefreshStatus();
  rig.controller->SetDi(0, 0);
  rig.AdvanceClock(seconds(3));
  rig.device->RefreshStatus();
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, kOpened);
  EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:09");
  EXPECT_EQ(rows[1].Reason, kClosed);
  EXPECT_EQ(rows[1].EventTime, "2024-03-05 14:07:15");
}

// While a control request awaits its acknowledgement, the poll waits five
// whole seconds after the last completed round; a clock set back holds it.
TEST(PollCycle, HoldOffWhileControlPending) {
  struct Case {
    const char* name;
    int pending;
    boost::posix_time::time_duration since_last_round;  // now - last_round_time_
    int expected;
  };
  const Case cases[] = {
      {"nothing pending", 0, milliseconds(100), 1},
      {"4.9 s", 1, milliseconds(4900), 0},
      {"just short of 5 s", 1, microseconds(4999999), 0},
      {"5.0 s", 1, seconds(5), 1},
      {"long ago", 1, seconds(3600), 1},
      {"clock set back", 1, -seconds(3), 0},
      {"clock set far back", 1, -seconds(3600), 0},
      {"any non-zero pending", -7, milliseconds(100), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    rig.device->state_ = reply_state::kCardListAck;
    rig.device->rx_len_ = 2;
    rig.device->ctrl_pending_ = c.pending;
    rig.device->last_round_time_ = rig.now - c.since_last_round;
    EXPECT_EQ(rig.device->RefreshStatus(), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(rig.line->Transcript(), kPoll);
      EXPECT_EQ(rig.device->state_, reply_state::kPollReply);
      EXPECT_EQ(rig.device->rx_len_, 0u);
    } else {
      EXPECT_EQ(rig.line->Transcript(), "");
      EXPECT_EQ(rig.device->state_, reply_state::kCardListAck);
      EXPECT_EQ(rig.device->rx_len_, 2u);
    }
    // The hold-off never clears the request itself.
    EXPECT_EQ(rig.device->ctrl_pending_, c.pending);
  }
}

TEST(PollCycle, NoRoundYetDoesNotHoldThePoll) {
  DoorRig rig;
  rig.device->ctrl_pending_ = 1;
  rig.device->last_round_time_ = boost::posix_time::ptime();  // never stamped
  EXPECT_EQ(rig.device->RefreshStatus(), 1);
  EXPECT_EQ(rig.line->Transcript(), kPoll);
}

TEST(PollCycle, TransitionIsStoredWhilePollIsHeld) {
  DoorRig rig;
  rig.device->ctrl_pending_ = 1;
  rig.device->last_round_time_ = rig.now - milliseconds(4900);
  rig.controller->SetDi(0, 1);
  EXPECT_EQ(rig.device->RefreshStatus(), 0);
  EXPECT_EQ(rig.line->Transcript(), "");
  EXPECT_TRUE(rig.device->door_open_);
  EXPECT_EQ(rig.device->door_data_.door_state, 1);
  EXPECT_EQ(rig.device->door_data_.poll_state, 0);
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Reason, kOpened);
}

// A poll ends whatever exchange was under way: the next bytes are a poll
// reply, not a readout item.
TEST(PollCycle, PollAbandonsAReadout) {
  DoorRig rig;
  auto rounds = CountRounds(rig);
  rig.device->state_ = reply_state::kReadoutItem;
  rig.device->record_count_ = 4;
  ASSERT_EQ(rig.Feed(Hex("00 12")), 1);  // part of an item
  EXPECT_EQ(rig.device->RefreshStatus(), 1);
  EXPECT_EQ(rig.device->state_, reply_state::kPollReply);
  EXPECT_EQ(rig.device->rx_len_, 0u);
  EXPECT_EQ(rig.Feed({0x00}), 0);  // an ordinary poll reply
  EXPECT_EQ(rounds->published, 1);
  EXPECT_EQ(rig.device->poll_count_, 1);
}

TEST(PollCycle, RecordRequestSetsState12) {
  DoorRig rig;
  rig.device->state_ = reply_state::kPollReply;
  rig.device->CallDoorRecord();
  EXPECT_EQ(rig.device->state_, reply_state::kRecordCount);
  EXPECT_EQ(rig.device->tx_buf_[0], 0x26);
}

// The poll rewrites state_ and tx_buf_; it has to wait for a process() or
// DeviceIoControl that holds the device's lock on another thread.
TEST(PollCycle, WaitsForTheDeviceLock) {
  DoorRig rig;
  std::atomic<bool> done{false};
  std::unique_lock<std::mutex> held(rig.device->mutex_);
  std::thread poller([&] {
    rig.device->RefreshStatus();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(rig.line->Transcript(), "");
  held.unlock();
  poller.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rig.line->Transcript(), kPoll);
}

// Polls on one thread and replies on another: under the thread sanitizer an
// unserialised RefreshStatus shows up as a race on state_ and rx_len_.
TEST(PollCycle, ConcurrentPollsAndReplies) {
  DoorRig rig;
  std::thread poller([&] {
    for (int i = 0; i < 200; ++i) rig.device->RefreshStatus();
  });
  for (int i = 0; i < 200; ++i) rig.Feed({0x00});
  poller.join();
  const int state = rig.device->state_;
  EXPECT_TRUE(state == 0 || state == 16) << state;
}
