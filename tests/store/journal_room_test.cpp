// The journal within the room there is, and the -shm never mapped where a
// write into it would kill the process: a full or nearly full file system,
// and a -shm made immutable, read-only, truncated or replaced, each with the
// next save stored and the change told.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/journal_room.h"
#include "store/transaction.h"
#include "tests/support/event_database.h"
#include "tests/support/fault_mounts.h"
#include "tests/support/reason_rows.h"
#include "tests/support/shell_command.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ModeOf(const std::string& path) { return *SqlFile(path).Scalar("PRAGMA journal_mode"); }

long long SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A WAL event database at `path` (made unless `existing`) and one database
// object on it; what the store reports is kept.
class WalFile {
 public:
  explicit WalFile(std::string path, bool existing = false) : path_(std::move(path)) {
    if (!existing) {
      CreateEventDatabase(path_);
      SqlFile(path_).Exec("PRAGMA journal_mode=WAL");
    }
    store::database::set_open_report([this](const std::string& line) { lines_.push_back(line); });
    db_ = std::make_unique<store::database>(path_);
  }
  ~WalFile() {
    db_.reset();
    store::database::set_open_report(nullptr);
  }

  store::database& db() { return *db_; }
  const std::string& path() const { return path_; }
  bool Told(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::string AllTold() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::string path_;
  std::vector<std::string> lines_;
  std::unique_ptr<store::database> db_;
};

// What is done to the -shm of a connection that has it mapped; the result
// undoes it when it goes.
using Fault = std::shared_ptr<void> (*)(const std::string& shm);

std::shared_ptr<void> MakeImmutable(const std::string& shm) {
  // Another process sets the flag: a descriptor of the -shm opened and
  // closed here would drop the locks SQLite holds on it.
  int status = -1;
  const std::string out = RunCommand("chattr +i " + shm + " 2>&1", &status);
  if (status != 0) {
    std::cerr << "chattr +i: " << out << " (" << status << ")" << std::endl;
    return nullptr;
  }
  return std::shared_ptr<void>(new std::string(shm), [](void* p) {
    std::unique_ptr<std::string> name(static_cast<std::string*>(p));
    int ignored = -1;
    RunCommand("chattr -i " + *name, &ignored);
  });
}

std::shared_ptr<void> MountReadOnly(const std::string& shm) { return std::make_shared<ReadOnlyPath>(shm); }

std::shared_ptr<void> Truncate(const std::string& shm) {
  EXPECT_EQ(::truncate(shm.c_str(), 0), 0);
  return nullptr;
}

std::shared_ptr<void> Replace(const std::string& shm) {
  std::ofstream(shm + ".new", std::ios::binary) << std::string(100, '\x7f');
  EXPECT_EQ(::rename((shm + ".new").c_str(), shm.c_str()), 0);
  return nullptr;
}

struct ShmCase {
  const char* name;
  Fault fault;
  bool needs_undo;   // the fault stays on until it is undone
  const char* told;  // in the store's report
  // The file's journal mode after the save, as another connection sees it:
  // a file out of WAL is in that connection's own mode, delete.
  const char* mode;
};

class StoreShm : public ::testing::TestWithParam<ShmCase> {};

TEST_P(StoreShm, TheNextSaveIsStoredWithoutTouchingTheMapping) {
  const ShmCase& c = GetParam();
  TempDir dir;
  WalFile file(dir.File("QelDevice.db"));
  SaveWithReason(file.db(), "before");
  const std::string shm = file.path() + "-shm";
  ASSERT_GE(SizeOf(shm), 32768) << "the connection maps its -shm";
  std::shared_ptr<void> fault = c.fault(shm);
  if (c.needs_undo && !fault) GTEST_SKIP() << "chattr does not work on " << dir.path();

  SaveWithReason(file.db(), "after");
  EXPECT_TRUE(file.Told(c.told)) << file.AllTold();
  EXPECT_EQ(ModeOf(file.path()), c.mode);
  EXPECT_EQ(Rows(file.path(), "before"), 1);
  EXPECT_EQ(Rows(file.path(), "after"), 1);

  // Mended, the file goes back to WAL at the next save.
  fault.reset();
  SaveWithReason(file.db(), "mended");
  EXPECT_EQ(ModeOf(file.path()), "wal");
  EXPECT_EQ(Rows(file.path(), "mended"), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreShm,
                         ::testing::Values(ShmCase{"Immutable", MakeImmutable, true,
                                                   "-shm cannot be written: it is marked immutable", "delete"},
                                           ShmCase{"ReadOnly", MountReadOnly, true, "-shm cannot be written", "delete"},
                                           ShmCase{"Truncated", Truncate, false,
                                                   "-shm was truncated; its size was put back", "wal"},
                                           ShmCase{"Replaced", Replace, false, "-shm was replaced or removed", "wal"}),
                         [](const ::testing::TestParamInfo<ShmCase>& info) { return info.param.name; });

// Left behind immutable and too short to map: the file is read without it.
TEST(StoreShmAtOpen, AnImmutableShmIsNeverMappedAndTheWalIsKept) {
  TempDir dir;
  const std::string path = dir.File("QelDevice.db");
  CreateEventDatabase(path);
  {
    SqlFile writer(path);
    writer.Exec("PRAGMA journal_mode=WAL");
    // The row stays in the WAL: the writer closes without a checkpoint.
    sqlite3_db_config(writer.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    writer.Exec(
        "INSERT INTO hxwpa31_event(data_id, ReaderChannel, EventType, CardNo, Reason) "
        "VALUES (17, 5, 1, '', 'in the wal')");
  }
  ASSERT_GT(SizeOf(path + "-wal"), 0);
  std::ofstream(path + "-shm", std::ios::binary) << std::string(100, '\0');
  std::shared_ptr<void> immutable = MakeImmutable(path + "-shm");
  if (!immutable) GTEST_SKIP() << "chattr does not work on " << dir.path();
  WalFile file(path, true);
  SaveWithReason(file.db(), "after");
  EXPECT_TRUE(file.Told("journal mode truncate instead of wal until it can be written")) << file.AllTold();
  EXPECT_EQ(Rows(path, "in the wal"), 1);
  EXPECT_EQ(Rows(path, "after"), 1);
}

// Another connection keeps the file in WAL: the save fails saying why, and
// nothing maps the -shm.
TEST(StoreShmAtOpen, AFileOthersKeepInWalFailsWithAClearError) {
  TempDir dir;
  const std::string path = dir.File("QelDevice.db");
  WalFile file(path);
  SaveWithReason(file.db(), "before");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM hxwpa31_event", nullptr, nullptr, nullptr), SQLITE_OK);
  std::shared_ptr<void> immutable = MakeImmutable(path + "-shm");
  if (!immutable) {
    sqlite3_close(other);
    GTEST_SKIP() << "chattr does not work on " << dir.path();
  }
  try {
    SaveWithReason(file.db(), "refused");
    ADD_FAILURE() << "saved";
  } catch (const store::database_exception& e) {
    EXPECT_NE(std::string(e.what()).find("-shm cannot be written: it is marked immutable, and the file cannot "
                                         "leave WAL mode while another connection has it open"),
              std::string::npos)
        << e.what();
  }
  sqlite3_close(other);
  SaveWithReason(file.db(), "alone");
  EXPECT_EQ(Rows(path, "alone"), 1);
  EXPECT_EQ(Rows(path, "refused"), 0);
}

// A 2 MiB file system with the event database on it.
class StoreRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mount_);
    tiny_ = std::make_unique<TinyFileSystem>(mount_, 2 * 1024 * 1024);
    if (!tiny_->mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    file_ = std::make_unique<WalFile>(mount_ + "/QelDevice.db");
  }
  void TearDown() override {
    file_.reset();
    tiny_.reset();
  }

  TempDir dir_;
  std::string mount_ = dir_.File("data");
  std::unique_ptr<TinyFileSystem> tiny_;
  std::unique_ptr<WalFile> file_;
};

// SQLite's own checkpoint at 1000 pages comes after the disk is full.
TEST_F(StoreRoom, TheWalStaysWithinItsShareOfTheRoom) {
  long long largest = 0;
  for (int i = 0; i < 300; ++i) {
    SaveWithReason(file_->db(), "swipe");
    largest = std::max(largest, SizeOf(file_->path() + "-wal"));
  }
  EXPECT_EQ(Rows(file_->path(), "swipe"), 300);
  EXPECT_LE(largest, 2 * 1024 * 1024 / static_cast<long long>(store::journal_room::kWalShareOfFree) + 64 * 1024);
  EXPECT_EQ(ModeOf(file_->path()), "wal");
}

TEST_F(StoreRoom, LittleRoomTakesTheRollbackJournalUntilThereIsMore) {
  SaveWithReason(file_->db(), "roomy");
  tiny_->FillLeaving(store::journal_room::kRollbackBelowBytes / 2);
  SaveWithReason(file_->db(), "short");
  EXPECT_EQ(ModeOf(file_->path()), "delete");  // no longer WAL
  EXPECT_TRUE(file_->Told("journal mode truncate, instead of wal while only")) << file_->AllTold();
  tiny_->Unfill();
  SaveWithReason(file_->db(), "roomy again");
  EXPECT_EQ(ModeOf(file_->path()), "wal");
  EXPECT_TRUE(file_->Told("journal mode wal, again:")) << file_->AllTold();
  EXPECT_EQ(Rows(file_->path(), "short"), 1);
  EXPECT_EQ(Rows(file_->path(), "roomy again"), 1);
}

// A restart while the file is out of WAL for want of room still knows the
// file is to go back to it; a file its owner keeps in a rollback journal
// stays so.
TEST_F(StoreRoom, AFallbackOutlivesARestartAndAnOwnersChoiceIsKept) {
  SaveWithReason(file_->db(), "roomy");
  tiny_->FillLeaving(store::journal_room::kRollbackBelowBytes / 2);
  SaveWithReason(file_->db(), "short");
  ASSERT_EQ(ModeOf(file_->path()), "delete");
  file_.reset();
  tiny_->Unfill();
  file_ = std::make_unique<WalFile>(mount_ + "/QelDevice.db", /*existing=*/true);
  SaveWithReason(file_->db(), "after the restart");
  EXPECT_EQ(ModeOf(file_->path()), "wal");
  EXPECT_FALSE(std::filesystem::exists(file_->path() + store::journal_room::kFallbackMarkerSuffix));

  file_.reset();
  SqlFile(mount_ + "/QelDevice.db").Exec("PRAGMA journal_mode=DELETE");
  file_ = std::make_unique<WalFile>(mount_ + "/QelDevice.db", /*existing=*/true);
  SaveWithReason(file_->db(), "the owner's choice");
  EXPECT_EQ(ModeOf(file_->path()), "delete");
  EXPECT_EQ(Rows(file_->path(), "short"), 1);
  EXPECT_EQ(Rows(file_->path(), "after the restart"), 1);
}

// The disk fills with events in the WAL: saves fail, and the first one
// after room is freed is stored.
TEST_F(StoreRoom, AFullDiskFailsSavesUntilRoomIsFreedAndNoLonger) {
  for (int i = 0; i < 20; ++i) SaveWithReason(file_->db(), "stored");
  // Leaving WAL frees the room of the WAL file: filled again each time.
  int failed = 0;
  for (int i = 0; i < 5; ++i) {
    tiny_->Fill();
    try {
      SaveWithReason(file_->db(), "full");
    } catch (const store::database_exception& e) {
      ++failed;
      EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
    }
  }
  EXPECT_GE(failed, 3);
  tiny_->Unfill();
  SaveWithReason(file_->db(), "freed");
  EXPECT_EQ(Rows(file_->path(), "freed"), 1);
  EXPECT_EQ(Rows(file_->path(), "stored"), 20);
}

}  // namespace
