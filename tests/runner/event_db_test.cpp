// The runner's start: the event database is made when missing and never
// dropped. The unit-test binary holds the plug-in's code, so its schema is
// registered here as it is in a runner that loaded doortavo.so.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/event_db.h"
#include "store/database.h"
#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"
#include "tests/support/sync_counting_vfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

TEST(RunnerEventDb, AMissingFileOrTableIsCreatedAndAnExistingTableKeepsItsRows) {
  TempDir dir;
  EXPECT_EQ(qelhost::EnsureEventDatabase("QelDevice.db"), "event database QelDevice.db created, indexes ready");
  {
    SqlFile db;
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM hxwpa31_event"), "0");
    db.Exec(
        "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) "
        "VALUES (17, '2024-03-05 14:07:00', 5, 1, '1234567', '正常打卡')");
  }
  EXPECT_EQ(qelhost::EnsureEventDatabase("QelDevice.db"), "event database QelDevice.db is ready (its table exists)");
  EXPECT_EQ(SqlFile().Scalar("SELECT Reason FROM hxwpa31_event"), "正常打卡");

  // A file without the table (an empty file is an empty database).
  std::ofstream("Other.db").close();
  {
    SqlFile other("Other.db");
    other.Exec("CREATE TABLE notes (x)");
  }
  EXPECT_EQ(qelhost::EnsureEventDatabase("Other.db"), "event database Other.db: table created, indexes ready");
  EXPECT_EQ(SqlFile("Other.db").Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");
}

TEST(RunnerEventDb, AFileThatIsNoDatabaseIsNamedInTheError) {
  TempDir dir;
  { std::ofstream("QelDevice.db") << std::string(4096, 'x'); }
  try {
    qelhost::EnsureEventDatabase("QelDevice.db");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("event database QelDevice.db:"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::filesystem::file_size("QelDevice.db"), 4096u);  // left as it was
}

// What one door event costs the disk in a database the runner made, counted
// as the syncs SQLite asks for, after a first save has opened the device's
// connection (and, in WAL mode, made the -wal file).
struct Saved {
  long long syncs = 0;
  std::string mode;  // the file's journal mode afterwards
  std::vector<std::string> reports;
};

Saved TenSaves(const std::string& journal_mode) {
  Saved saved;
  InstallSyncCountingVfs();
  store::database::set_open_report([&](const std::string& line) { saved.reports.push_back(line); });
  DoorRig rig(17, 5, 1, /*with_database=*/false);
  qelhost::EnsureEventDatabase("QelDevice.db", journal_mode);
  rig.device->SaveDoorEvent(0, "", "开关门记录-开启", rig.now);
  const long long before = SqliteSyncCount();
  for (int i = 0; i < 10; ++i) rig.device->SaveDoorEvent(0, "", "开关门记录-开启", rig.now);
  saved.syncs = SqliteSyncCount() - before;
  EXPECT_EQ(rig.Rows().size(), 11u);
  saved.mode = SqlFile().Scalar("PRAGMA journal_mode").value_or("");
  store::database::set_open_report(nullptr);
  return saved;
}

TEST(RunnerEventDb, ACreatedDatabaseIsInWalModeAndSyncsOncePerEvent) {
  const Saved saved = TenSaves("wal");
  EXPECT_EQ(saved.syncs, 10);
  EXPECT_EQ(saved.mode, "wal");
  // The runner's connection that made the table, then the device's: each
  // reports once, however many events it saves.
  EXPECT_EQ(saved.reports, (std::vector<std::string>{"QelDevice.db: journal mode wal, synchronous full",
                                                     "QelDevice.db: journal mode wal, synchronous full"}));
}

TEST(RunnerEventDb, TheRollbackJournalCanBeChosenAndCostsMoreSyncs) {
  const Saved saved = TenSaves("delete");
  EXPECT_GE(saved.syncs, 20) << "a journal and the database itself are synced for every event";
  EXPECT_EQ(saved.mode, "delete");
  ASSERT_EQ(saved.reports.size(), 2u);
  EXPECT_EQ(saved.reports[1], "QelDevice.db: journal mode delete, synchronous full");
}

// The file's owner chose its mode: a database that exists is never switched.
TEST(RunnerEventDb, AnExistingDatabaseKeepsItsJournalMode) {
  TempDir dir;
  CreateEventDatabase();
  EXPECT_EQ(qelhost::EnsureEventDatabase("QelDevice.db", "wal"),
            "event database QelDevice.db is ready (its table exists)");
  EXPECT_EQ(SqlFile().Scalar("PRAGMA journal_mode"), "delete");
  CreateEventDatabase("Other.db");
  SqlFile("Other.db").Scalar("PRAGMA journal_mode=WAL");
  EXPECT_EQ(qelhost::EnsureEventDatabase("Other.db", "delete"), "event database Other.db is ready (its table exists)");
  EXPECT_EQ(SqlFile("Other.db").Scalar("PRAGMA journal_mode"), "wal");
}

// A reader that opens a brand-new file after it was made and before its
// journal mode is set, and holds a read transaction until the start has met
// its lock: the start waits it out, and the file it made is whole (WAL, its
// table) and still there.
TEST(RunnerEventDb, ANewFileWaitsOutAShortReadTransactionOnIt) {
  TempDir dir;
  std::thread reader;
  std::atomic<bool> seen{false};
  std::promise<void> holding;
  SetSqliteOpenHook([&](const std::string& name) {
    if (name.size() < 12 || name.compare(name.size() - 12, 12, "QelDevice.db") != 0 || seen.exchange(true)) return;
    const long long busy_before = SqliteBusyLockCount();
    reader = std::thread([&holding, name, busy_before] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      const int rc = sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
      holding.set_value();
      // Held until the start has been refused the lock at least once, so
      // that it has had to wait.
      WaitUntil([busy_before] { return SqliteBusyLockCount() > busy_before; });
      if (rc == SQLITE_OK) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    holding.get_future().wait();
  });
  std::string result, error;
  try {
    result = qelhost::EnsureEventDatabase("QelDevice.db", "wal");
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (reader.joinable()) reader.join();
  SetSqliteOpenHook(nullptr);
  EXPECT_TRUE(seen);
  EXPECT_EQ(error, "");
  EXPECT_EQ(result, "event database QelDevice.db created, indexes ready");
  ASSERT_TRUE(std::filesystem::exists("QelDevice.db"));
  EXPECT_EQ(SqlFile().Scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(SqlFile().Scalar("SELECT count(*) FROM hxwpa31_event"), "0");
}

}  // namespace
