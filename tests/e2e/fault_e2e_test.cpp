// Faults of the store, the stop and the control socket, end to end: the
// built runner with the real doortavo.so against doortavo-sim on a pty. Each
// test swipes cards the controller holds until the device acknowledges them,
// puts the fault on, takes it off, and then counts: every card delivered is
// stored exactly once. Each prints one "figures:" line for the robustness
// table.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device_types/door/event_reader.h"
#include "host/compact_json.h"
#include "runner/control_server.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/event_database.h"
#include "tests/support/fault_mounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSwipeReason[] = "正常打卡";
constexpr char kOpeningReason[] = "开关门记录-开启";
// Generous: a loaded machine, sanitizers. A ceiling, not a wait: every use
// returns as soon as its condition holds.
constexpr int kSettleMs = 60000;
// Cards are numbered from here, one per swipe, so each row names its swipe.
constexpr unsigned int kFirstCard = 1000000;

struct Count {
  std::size_t stored = 0;   // rows of the swiped cards
  std::size_t lost = 0;     // swiped cards without a row
  std::size_t doubled = 0;  // rows beyond the first for one card and time
};

class Faults : public e2e::EndToEnd {
 protected:
  // Starts the simulator and a runner on the bench (poll every 200 ms).
  void StartBench() {
    StartSim();
    WriteConfig(0);
    StartRunner();
  }

  // `n` more swipes with cards following the last ones.
  void Swipe(unsigned int n) {
    const Json::Value reply =
        Sim("swipes " + std::to_string(n) + " 0 " + std::to_string(kFirstCard + swiped_) + " 10:00");
    ASSERT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
    swiped_ += n;
  }

  Count CountSwipes() {
    Count count;
    std::map<std::pair<std::string, std::optional<std::string>>, int> seen;
    for (const qelhost::StoredEvent& row : Rows()) {
      if (row.Reason != kSwipeReason) continue;
      if (++seen[{row.CardNo, row.EventTime}] > 1) ++count.doubled;
    }
    std::set<std::string> cards;
    for (const auto& entry : seen) cards.insert(entry.first.first);
    for (unsigned int i = 0; i < swiped_; ++i) {
      if (cards.count(std::to_string(kFirstCard + i)) == 0) ++count.lost;
    }
    count.stored = cards.size();
    return count;
  }

  std::size_t Held() { return Sim("state")["stored"].asUInt(); }

  // Every swipe stored once and the controller empty; prints the figures.
  void ExpectAllStoredOnce(const std::string& fault, const std::string& extra = "", int timeout_ms = kSettleMs) {
    EXPECT_TRUE(Until([&] { return CountSwipes().stored == swiped_ && Held() == 0; }, timeout_ms))
        << "stored " << CountSwipes().stored << " of " << swiped_ << ", held " << Held();
    const Count count = CountSwipes();
    EXPECT_EQ(count.stored, swiped_);
    EXPECT_EQ(count.lost, 0u);
    EXPECT_EQ(count.doubled, 0u);
    std::cout << "figures: " << fault << ": swipes delivered " << swiped_ << ", rows stored " << count.stored
              << ", lost " << count.lost << ", doubled " << count.doubled << extra << std::endl;
  }

  // Lets the runner try while the fault is on: until the device reports,
  // through `ctl status`, two more records refused since now.
  Json::Value LetItTry() {
    const Json::UInt64 before = Health()["refused_records"].asUInt64();
    EXPECT_TRUE(Until([&] { return Health()["refused_records"].asUInt64() >= before + 2; }, kSettleMs))
        << CompactJson(Health());
    return Health();
  }

  Json::Value Health() {
    std::string out;
    if (CtlCli({"status", "--json"}, out) != 0) return Json::Value();
    return e2e::ParseJson(out)[0]["store_health"];
  }

  bool LogHas(const std::string& text) { return e2e::ReadFile(dir_ + "/runner.log").find(text) != std::string::npos; }

  std::string Database() { return bench_->data_dir() + "/QelDevice.db"; }

  // A first run makes the event database; the fault then meets a file
  // with its table, as on a unit that has run before.
  void MakeDatabase() {
    StartBench();
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(Database()); }, kSettleMs));
    EXPECT_EQ(StopRunner(), 0);
  }

  unsigned int swiped_ = 0;
};

TEST_F(Faults, AReadOnlyDatabaseFileIsWarnedOfAndLosesNothing) {
  MakeDatabase();
  ReadOnlyPath read_only(Database());
  StartRunner();
  EXPECT_TRUE(LogHas("warning: event database " + Database() + " cannot take events now: the file cannot be written"))
      << e2e::ReadFile(dir_ + "/runner.log");
  Swipe(20);
  std::string out;
  EXPECT_EQ(CtlCli({"di", "0", "1"}, out), 0);  // a door event meets the fault too
  const Json::Value health = LetItTry();
  EXPECT_EQ(CountSwipes().stored, 0u);
  EXPECT_EQ(Held(), 20u);  // none acknowledged
  EXPECT_FALSE(health["last_error"].asString().empty()) << CompactJson(health);
  EXPECT_FALSE(health["last_error_time"].asString().empty());
  EXPECT_TRUE(Until([&] { return Health()["waiting_door_events"].asUInt64() == 1; }, kSettleMs))
      << CompactJson(Health());
  read_only.Lift();
  ExpectAllStoredOnce("read-only database file");
  EXPECT_TRUE(Until([&] { return CountReason(kOpeningReason) == 1; }, kSettleMs));
  EXPECT_EQ(StopRunner(), 0);
}

TEST_F(Faults, AFullFileSystemIsWarnedOfAndLosesNothing) {
  std::filesystem::create_directories(bench_->data_dir());
  // Room, once the filler goes, for the database and the WAL its 20 commits
  // write (each the event's pages and the door's door_unacked_record row):
  // the WAL is not checkpointed before it reaches its 1000 pages.
  TinyFileSystem tiny(bench_->data_dir(), 1024 * 1024);
  if (!tiny.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  MakeDatabase();
  tiny.Fill();
  StartRunner();
  EXPECT_TRUE(LogHas("warning: event database " + Database() + " cannot take events now: only 0 KiB free"))
      << e2e::ReadFile(dir_ + "/runner.log");
  Swipe(20);
  LetItTry();
  EXPECT_EQ(CountSwipes().stored, 0u);
  EXPECT_EQ(Held(), 20u);
  tiny.Unfill();
  ExpectAllStoredOnce("full file system");
  EXPECT_EQ(StopRunner(), 0);
}

// A 2 MiB file system, as on the unit: its WAL alone used to fill it before
// SQLite's first checkpoint (1000 pages), for good. Here the swipes fill
// much of it, the disk is then filled mid-readout, the runner restarts while
// it is full, and once room is freed every swipe held is stored within 10 s.
TEST_F(Faults, AFileSystemFilledDuringSwipesRecoversWithinTenSecondsOfRoom) {
  std::filesystem::create_directories(bench_->data_dir());
  TinyFileSystem tiny(bench_->data_dir(), 2 * 1024 * 1024);
  if (!tiny.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  MakeDatabase();
  StartRunner();
  Swipe(150);
  ASSERT_TRUE(Until([&] { return CountSwipes().stored >= 140; }, kSettleMs)) << CountSwipes().stored;
  // Filled again while it tries: leaving WAL frees the WAL file's room.
  const auto try_full = [&] {
    const Json::UInt64 before = Health()["refused_records"].asUInt64();
    EXPECT_TRUE(Until(
        [&] {
          tiny.Fill();
          // A record is refused only while one waits in the controller: on a
          // slow machine the readout may store the last ones before the
          // file system is full.
          if (Held() == 0) Swipe(1);
          return Health()["refused_records"].asUInt64() >= before + 2;
        },
        kSettleMs))
        << CompactJson(Health());
  };
  try_full();
  EXPECT_EQ(StopRunner(), 0);
  tiny.Fill();
  StartRunner();
  Swipe(10);
  try_full();
  EXPECT_FALSE(Health()["store_ok"].asBool()) << CompactJson(Health());
  EXPECT_GT(Held(), 0u);
  const std::size_t held = Held();
  const std::size_t stored_while_full = CountSwipes().stored;
  tiny.Unfill();
  const Clock::time_point freed = Clock::now();
  const auto since_freed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freed).count()) + " ms";
  };
  // Recovered: the store takes the held swipes again. Reading them all out
  // of the controller then takes its own time, which depends on how many.
  constexpr int kRecoveryMs = 10000;
  EXPECT_TRUE(Until([&] { return CountSwipes().stored > stored_while_full; }, kRecoveryMs))
      << "nothing stored " << since_freed() << " after room was freed " << CompactJson(Health());
  const std::string recovered = since_freed();
  EXPECT_TRUE(Until([&] { return CountSwipes().stored == swiped_ && Held() == 0; }, kSettleMs));
  ExpectAllStoredOnce("2 MiB file system filled during swipes, restarted full",
                      ", held while full " + std::to_string(held) + ", first stored " + recovered + " and all " +
                          since_freed() + " after room was freed");
  EXPECT_TRUE(Until([&] { return Health()["store_ok"].asBool(); }, kSettleMs)) << CompactJson(Health());
  EXPECT_EQ(StopRunner(), 0);
}

// Another program holds the write lock past the save's deadline: the swipes
// wait in the controller, the port goes on polling.
TEST_F(Faults, AWriteLockHeldPastTheDeadlineLosesNothing) {
  StartBench();
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(Database()); }, kSettleMs));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Database().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Swipe(10);
  EXPECT_TRUE(Until([&] { return RunnerOutput().find("database is locked") != std::string::npos; }, kSettleMs))
      << RunnerOutput();
  LetItTry();
  EXPECT_EQ(CountSwipes().stored, 0u);
  EXPECT_EQ(Held(), 10u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ExpectAllStoredOnce("write lock held by another connection");
  EXPECT_EQ(StopRunner(), 0);
}

// What becomes of the event database mid-readout, and what the test does
// once the device has noticed: a file or folder is put back where saves
// cannot go on.
enum class PathChange {
  kDeleted,
  kReplacedByAFreshDatabase,
  kReplacedByGarbage,
  kReplacedByAnotherUsersDatabase,
  kFolderRemoved
};

struct PathCase {
  const char* name;
  PathChange change;
  const char* told;  // in the log and in `ctl status` once the device noticed
};

class DatabasePath : public Faults, public ::testing::WithParamInterface<PathCase> {
 protected:
  // Rows of the swiped cards by card, in one file.
  std::map<std::string, int> Cards(const std::string& file) {
    std::map<std::string, int> cards;
    for (const qelhost::StoredEvent& row : qelhost::ReadEvents(file)) {
      if (row.Reason == kSwipeReason) ++cards[row.CardNo];
    }
    return cards;
  }
};

// Every swipe is stored once: in the lost file (kept reachable through a
// second link, so the test can read what went there before the change) or in
// the file at the path, never in both, never in a file nobody reads.
TEST_P(DatabasePath, EverySwipeIsStoredOnceInTheFileAtThePath) {
  const PathCase& c = GetParam();
  std::filesystem::create_directories(bench_->data_dir());
  // The rollback journal keeps every committed row in the main file, so the
  // second link shows all the lost file holds.
  CreateEventDatabase(Database());
  StartBench();
  Swipe(60);
  ASSERT_TRUE(Until([&] { return CountSwipes().stored >= 5; }, kSettleMs));
  const std::string lost = dir_ + "/lost.db";
  ASSERT_EQ(::link(Database().c_str(), lost.c_str()), 0);
  switch (c.change) {
    case PathChange::kDeleted:
      std::filesystem::remove(Database());
      break;
    case PathChange::kReplacedByAFreshDatabase:
      // The runner's own: made by its user, as a fresh one would be.
      CreateEventDatabase(dir_ + "/fresh.db");
      bench_->HandOver(dir_ + "/fresh.db");
      std::filesystem::rename(dir_ + "/fresh.db", Database());
      break;
    case PathChange::kReplacedByGarbage: {
      std::ofstream(dir_ + "/garbage.db") << std::string(8192, 'x');
      std::filesystem::rename(dir_ + "/garbage.db", Database());
      break;
    }
    case PathChange::kReplacedByAnotherUsersDatabase:
      // What another user could do in a folder they may write: a database
      // of their own, which they read and edit, in the runner's place.
      CreateEventDatabase(dir_ + "/theirs.db");
      ASSERT_EQ(::chown((dir_ + "/theirs.db").c_str(), OtherUid(), OtherUid()), 0);
      std::filesystem::rename(dir_ + "/theirs.db", Database());
      break;
    case PathChange::kFolderRemoved:
      std::filesystem::remove_all(bench_->data_dir());
      break;
  }
  EXPECT_TRUE(Until([&] { return Health()["file_change"].asString().find(c.told) != std::string::npos; }, kSettleMs))
      << CompactJson(Health());
  EXPECT_TRUE(LogHas("error: event database QelDevice.db")) << e2e::ReadFile(dir_ + "/runner.log");
  if (c.change == PathChange::kReplacedByGarbage) {
    LetItTry();
    EXPECT_EQ(std::filesystem::file_size(Database()), 8192u);  // never written over
    std::filesystem::remove(Database());
  } else if (c.change == PathChange::kReplacedByAnotherUsersDatabase) {
    LetItTry();
    EXPECT_TRUE(Cards(Database()).empty()) << "a swipe went into another user's file";
    EXPECT_GT(Held(), 0u);  // the controller keeps them meanwhile
    const std::string log = e2e::ReadFile(dir_ + "/runner.log");
    const std::size_t told = log.find(c.told);
    EXPECT_NE(told, std::string::npos) << log;
    EXPECT_EQ(log.find(c.told, told + 1), std::string::npos) << "told more than once:\n" << log;
    std::filesystem::remove(Database());
  } else if (c.change == PathChange::kFolderRemoved) {
    LetItTry();
    std::filesystem::create_directories(bench_->data_dir());
    bench_->HandOver(bench_->data_dir());
  }
  EXPECT_TRUE(Until([&] { return Held() == 0; }, 60000)) << "held " << Held();
  const std::map<std::string, int> before = Cards(lost);
  const std::map<std::string, int> after = Cards(Database());
  std::size_t lost_cards = 0, doubled = 0;
  for (unsigned int i = 0; i < swiped_; ++i) {
    const std::string card = std::to_string(kFirstCard + i);
    const int n = (before.count(card) ? before.at(card) : 0) + (after.count(card) ? after.at(card) : 0);
    lost_cards += n == 0;
    doubled += n > 1;
  }
  EXPECT_EQ(lost_cards, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_GT(after.size(), 0u);
  std::cout << "figures: database " << c.name << " mid-readout: swipes delivered " << swiped_ << ", in the lost file "
            << before.size() << ", in the file at the path " << after.size() << ", lost " << lost_cards << ", doubled "
            << doubled << std::endl;
  EXPECT_EQ(StopRunner(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DatabasePath,
    ::testing::Values(PathCase{"deleted", PathChange::kDeleted, "was deleted while open; created again"},
                      PathCase{"replaced by a fresh database", PathChange::kReplacedByAFreshDatabase,
                               "was replaced by another file while open; opened again"},
                      PathCase{"replaced by garbage", PathChange::kReplacedByGarbage, "cannot take events"},
                      PathCase{"replaced by another users database", PathChange::kReplacedByAnotherUsersDatabase,
                               "QelDevice.db belongs to "},
                      PathCase{"folder removed", PathChange::kFolderRemoved, "it cannot be created again"}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        if (*p != ' ') name += (p == info.param.name || p[-1] == ' ') ? static_cast<char>(std::toupper(*p)) : *p;
      }
      return name;
    });

// The simulator garbles three replies mid-readout; on a pty nothing checks
// parity, so the device itself meets what a garble makes of a record (hour
// 129, five days ahead). It is read again, never stored: no false row, and
// the real record behind it is stored once. The runner counts it garbled.
TEST_F(Faults, AGarbledRecordMidReadoutIsReadAgainAndNoFalseRowIsStored) {
  StartBench();
  Swipe(40);
  ASSERT_TRUE(Until([&] { return CountSwipes().stored >= 5; }, kSettleMs));
  ASSERT_TRUE(Sim("fault garbage 3")["ok"].asBool());
  ExpectAllStoredOnce("garbage 3 mid-readout", "", 60000);
  std::size_t false_rows = 0;
  for (const qelhost::StoredEvent& row : Rows()) false_rows += row.Reason != kSwipeReason;
  EXPECT_EQ(false_rows, 0u);
  EXPECT_EQ(Rows().size(), swiped_);
  EXPECT_TRUE(LogHas("cannot be genuine")) << e2e::ReadFile(dir_ + "/runner.log");
  std::string out;
  ASSERT_EQ(CtlCli({"status", "--json"}, out), 0);
  EXPECT_GE(e2e::ParseJson(out)[0]["link"]["garbled"].asUInt64(), 1u) << out;
  EXPECT_EQ(StopRunner(), 0);
}

// SIGTERM in the middle of a long readout: the runner ends within the bound
// with exit 0, what it acknowledged is stored, the rest stays in the
// controller and comes at the next start.
TEST_F(Faults, SigtermMidReadoutStopsPromptlyAndTheRestComesNextStart) {
  constexpr unsigned int kHeld = 200;
  // Far below the readout's own half minute, so a stop that sat it out
  // fails, and far above a stop's few hundred milliseconds on a loaded
  // machine.
  constexpr auto kStopBound = std::chrono::seconds(10);
  StartBench();
  Swipe(kHeld);
  ASSERT_TRUE(Until([&] { return CountSwipes().stored >= 20; }, kSettleMs));
  const Clock::time_point signalled = Clock::now();
  runner_->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(runner_->Wait(20000, status));
  const double stop_s = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(stop_s, std::chrono::duration<double>(kStopBound).count());
  EXPECT_TRUE(LogHas("stopping in the middle of an exchange"));
  const Count at_stop = CountSwipes();
  EXPECT_EQ(at_stop.stored + Held(), kHeld);  // acknowledged means stored
  EXPECT_GT(Held(), 0u) << "the readout ended before the stop";
  runner_.reset();
  StartRunner();
  char extra[96];
  std::snprintf(extra, sizeof extra, "; stop %.2f s, %zu stored before it, %zu after", stop_s, at_stop.stored,
                kHeld - at_stop.stored);
  // The controller hands out about six records a second.
  ExpectAllStoredOnce("SIGTERM mid-readout", extra, 60000);
  EXPECT_EQ(StopRunner(), 0);
}

// The control socket's places all taken by clients that never send a line:
// a new client is served within a few seconds, and the doors go on.
TEST_F(Faults, IdleControlClientsDoNotShutOthersOut) {
  StartBench();
  std::vector<int> idle;
  for (int i = 0; i < qelhost::ControlServer::kMaxConnections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  Swipe(10);
  const Clock::time_point start = Clock::now();
  bool served = false;
  ASSERT_TRUE(Until(
      [&] {
        try {
          served = qelhost::ControlStatus(socket_, 5000)["ok"].asBool();
        } catch (const std::exception&) {
        }
        return served;
      },
      kSettleMs));
  const double wait_s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(wait_s, 10.0);
  for (int fd : idle) ::close(fd);
  char extra[64];
  std::snprintf(extra, sizeof extra, "; new client served after %.1f s", wait_s);
  ExpectAllStoredOnce("16 idle control clients", extra);
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
