// A busy line, end to end: every door transition is stored while another
// door reads out, while the database is locked, beside absent doors, and a
// controller back from a short silence is read out within seconds. Each
// prints one "figures:" line for the robustness table.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/local_clock.h"
#include "runner/control_client.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/event_texts.h"

namespace {

using Clock = std::chrono::steady_clock;
using boost::posix_time::ptime;

constexpr char kSwipe[] = "正常打卡";
constexpr int kBusySettleMs = 30000;

class BusyLine : public e2e::EndToEnd {
 protected:
  // The door transitions of one door, in the table's order.
  std::vector<qelhost::StoredEvent> Transitions(unsigned int data_id) {
    std::vector<qelhost::StoredEvent> rows;
    for (const qelhost::StoredEvent& r : Rows()) {
      if (r.data_id == data_id && (r.Reason == kOpening || r.Reason == kClosing)) rows.push_back(r);
    }
    return rows;
  }
  std::size_t Swipes(unsigned int data_id) {
    std::size_t n = 0;
    for (const qelhost::StoredEvent& r : Rows()) n += r.data_id == data_id && r.Reason == kSwipe;
    return n;
  }
  // Toggles input `channel` every `every`, `count` times, from open; keeps
  // the unit's time of each change. Drains the runner's output meanwhile.
  std::vector<ptime> Toggle(
      int channel, int count, std::chrono::milliseconds every, const std::function<void()>& meanwhile = [] {}) {
    std::vector<ptime> at;
    Clock::time_point next = Clock::now();
    for (int i = 0; i < count; ++i) {
      Until([&] { return Clock::now() >= next; }, static_cast<int>(every.count()) + 1000);
      at.push_back(LocalClock::NowMicro());
      EXPECT_TRUE(qelhost::ControlDi(socket_, channel, i % 2 == 0 ? 1 : 0)["ok"].asBool());
      meanwhile();
      next += every;
    }
    return at;
  }
  // Every change stored once, in order, opening first; returns the largest
  // gap between a change and its row's time (the row's time has whole
  // seconds, so up to a second of it is truncation).
  double ExpectStoredInOrder(unsigned int data_id, const std::vector<ptime>& changes) {
    EXPECT_TRUE(Until([&] { return Transitions(data_id).size() >= changes.size(); }, kBusySettleMs))
        << Transitions(data_id).size() << " of " << changes.size();
    const std::vector<qelhost::StoredEvent> rows = Transitions(data_id);
    EXPECT_EQ(rows.size(), changes.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(rows.size(), changes.size()); ++i) {
      EXPECT_EQ(rows[i].Reason, i % 2 == 0 ? kOpening : kClosing) << i;
      const ptime stored = boost::posix_time::time_from_string(rows[i].EventTime.value());
      const ptime changed_second = boost::posix_time::ptime(changes[i].date()) +
                                   boost::posix_time::seconds(changes[i].time_of_day().total_seconds());
      worst = std::max(worst, static_cast<double>((stored - changed_second).total_milliseconds()) / 1000.0);
    }
    return worst;
  }
};

// The first door reads out 200 held swipes while the second door's contact
// changes every 2 s: every change is stored, each within a second or so.
TEST_F(BusyLine, AReadoutOnOneDoorDoesNotBlindTheOtherDoorsContact) {
  const std::string line = bench_->StartSimulator(DOORTAVO_SIM_EXE, false, {"--address", "6"});
  ASSERT_NE(line.find("address 5,6 "), std::string::npos) << line;
  e2e::WriteBusConfig(*bench_, {{17, 5, 1}, {18, 6, 2}}, 30, {1000, 1000});
  StartRunner();
  ASSERT_TRUE(Until([&] { return Status()["devices"][1]["link"]["state"].asString() == "online"; }, kBusySettleMs));
  ASSERT_TRUE(Sim("swipes 200 0 1000000 10:00")["ok"].asBool());
  ASSERT_TRUE(Until([&] { return Swipes(17) > 0; }, kBusySettleMs));
  const Clock::time_point start = Clock::now();
  const std::vector<ptime> changes = Toggle(1, 10, std::chrono::milliseconds(2000));
  const std::size_t during = Swipes(17);
  const double worst = ExpectStoredInOrder(18, changes);
  EXPECT_LE(worst, 2.0);
  EXPECT_TRUE(Until([&] { return Swipes(17) == 200; }, 60000)) << Swipes(17);
  std::cout << "figures: readout of 200 beside contact changes every 2 s: " << changes.size() << " of "
            << changes.size() << " stored, latest " << worst << " s after its change (whole seconds), " << during
            << " swipes read meanwhile in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() << " s" << std::endl;
  EXPECT_GT(during, 20u) << "the readout was over before the changes: nothing overlapped";
  EXPECT_EQ(StopRunner(), 0);
}

// Another program holds the write lock for 10 s while the door opens and
// closes: every transition waits and is stored, in order, once it is gone.
TEST_F(BusyLine, ALockedDatabaseKeepsEveryTransitionUntilItCanBeStored) {
  StartSim();
  WriteConfig(0);
  StartRunner();
  const std::string db = bench_->data_dir() + "/QelDevice.db";
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(db); }, kBusySettleMs));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Clock::time_point locked = Clock::now();
  const std::vector<ptime> changes = Toggle(0, 5, std::chrono::milliseconds(2000));
  Until([&] { return Clock::now() >= locked + std::chrono::seconds(10); }, 15000);
  EXPECT_TRUE(Transitions(17).empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  const double worst = ExpectStoredInOrder(17, changes);
  std::cout << "figures: write lock of 10 s, " << changes.size() << " transitions during it: " << Transitions(17).size()
            << " stored in order, latest stamped " << worst << " s after its change" << std::endl;
  EXPECT_EQ(StopRunner(), 0);
}

// One live door and 15 absent addresses on the line, default timing: the
// live door's contact changes every 2 s, and every change is stored.
TEST_F(BusyLine, FifteenAbsentDoorsDoNotBlindTheLiveDoorsContact) {
  StartSim();
  std::vector<e2e::Door> doors = {{17, 5, 1}};
  for (int i = 0; i < 15; ++i) doors.push_back({static_cast<unsigned int>(30 + i), 40 + i, 2 + i});
  e2e::WriteBusConfig(*bench_, doors, 30, {1000, 1000});
  StartRunner();
  const std::vector<ptime> changes = Toggle(0, 10, std::chrono::milliseconds(2000));
  const double worst = ExpectStoredInOrder(17, changes);
  std::cout << "figures: 15 absent doors, contact changes every 2 s on the live door: " << Transitions(17).size()
            << " of " << changes.size() << " stored, latest stamped " << worst << " s after its change" << std::endl;
  EXPECT_LE(worst, 3.0);
  EXPECT_EQ(StopRunner(), 0);
}

// A controller silent for 6 s (a reboot) is probed within seconds of going
// offline: the record it holds is stored within 5 s of its answering again.
TEST_F(BusyLine, AControllerBackFromSixSecondsOfSilenceIsReadOutWithinSeconds) {
  StartSim();
  e2e::WriteBusConfig(*bench_, {{17, 5, 1}}, 30, {1000, 1000});
  StartRunner();
  auto state = [&] { return Status()["devices"][0]["link"]["state"].asString(); };
  ASSERT_TRUE(Until([&] { return state() == "online"; }, kBusySettleMs));
  ASSERT_TRUE(Sim("fault silence 1000000")["ok"].asBool());
  const Clock::time_point silent = Clock::now();
  ASSERT_TRUE(Sim("swipe 0 1234567 10:00")["ok"].asBool());
  Until([&] { return Clock::now() >= silent + std::chrono::seconds(6); }, 10000);
  ASSERT_TRUE(Sim("fault none")["ok"].asBool());
  const Clock::time_point back = Clock::now();
  ASSERT_TRUE(Until([&] { return Swipes(17) == 1; }, kBusySettleMs));
  const double took = std::chrono::duration<double>(Clock::now() - back).count();
  std::cout << "figures: controller silent 6 s: its record stored " << took << " s after it answered again"
            << std::endl;
  EXPECT_LE(took, 5.0);
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
