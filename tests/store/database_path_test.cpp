// A database object follows its path: the file it had open deleted, replaced
// or gone with its folder, the next transaction goes to the file at the path
// or fails, never into a file nobody will read again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "door/event/hxwpa31_event.h"
#include "store/database.h"
#include "store/exceptions.h"
#include "store/transaction.h"
#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void SaveOne(store::database& db, const std::string& reason) {
  hxwpa31_event e;
  e.data_id = 17;
  e.ReaderChannel = 5;
  e.EventType = 1;
  e.Reason = reason;
  store::transaction t(db.begin());
  db.persist(e);
  t.commit();
}

long long Rows(const std::string& path, const std::string& reason) {
  SqlFile f(path);
  return std::stoll(*f.Scalar("SELECT count(*) FROM hxwpa31_event WHERE Reason='" + reason + "'"));
}

// A database file with no table.
void MakeEmptyDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string JournalMode(const std::string& path) {
  SqlFile f(path);
  return *f.Scalar("PRAGMA journal_mode");
}

// What happens to the file between a first save and the next.
enum class Change { kDeleted, kReplacedWithItsTable, kReplacedWithoutTables };

struct ChangeCase {
  const char* name;
  Change change;
  const char* told;  // what take_file_change() says, after the file name
};

class StoreFollowsPath : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(StoreFollowsPath, TheNextSaveGoesToTheFileAtThePath) {
  TempDir dir;
  CreateEventDatabase();
  SqlFile("QelDevice.db").Exec("PRAGMA journal_mode=wal");
  store::database db("QelDevice.db");
  SaveOne(db, "before");
  EXPECT_EQ(db.take_file_change(), "");
  switch (GetParam().change) {
    case Change::kDeleted:
      fs::remove("QelDevice.db");
      break;
    case Change::kReplacedWithItsTable:
      CreateEventDatabase("fresh.db");
      fs::rename("fresh.db", "QelDevice.db");
      break;
    case Change::kReplacedWithoutTables:
      MakeEmptyDatabase("fresh.db");
      fs::rename("fresh.db", "QelDevice.db");
      break;
  }
  SaveOne(db, "after");
  EXPECT_EQ(Rows("QelDevice.db", "after"), 1);
  EXPECT_EQ(Rows("QelDevice.db", "before"), 0);  // the lost file's WAL was not taken for the new file's
  // Made again while other connections may hold the lost file, a WAL file
  // would share its side files with them: it uses the rollback journal.
  if (GetParam().change == Change::kDeleted) {
    EXPECT_EQ(JournalMode("QelDevice.db"), "delete");
  }
  EXPECT_EQ(db.take_file_change(), std::string("QelDevice.db ") + GetParam().told);
  EXPECT_EQ(db.take_file_change(), "");  // told once
  SaveOne(db, "later");
  EXPECT_EQ(Rows("QelDevice.db", "later"), 1);
  EXPECT_EQ(db.take_file_change(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StoreFollowsPath,
    ::testing::Values(ChangeCase{"Deleted", Change::kDeleted, "was deleted while open; created again with its tables"},
                      ChangeCase{"ReplacedWithItsTable", Change::kReplacedWithItsTable,
                                 "was replaced by another file while open; opened again"},
                      ChangeCase{"ReplacedWithoutTables", Change::kReplacedWithoutTables,
                                 "was replaced by another file while open; opened again with its tables"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A file that is no database is never overwritten: saves fail, naming what
// happened, until the path holds a usable file again.
TEST(StoreFollowsPath, AGarbageFileInItsPlaceFailsSavesAndIsLeftAlone) {
  TempDir dir;
  CreateEventDatabase();
  store::database db("QelDevice.db");
  SaveOne(db, "before");
  const std::string garbage(8192, 'x');
  std::ofstream("garbage.db") << garbage;
  fs::rename("garbage.db", "QelDevice.db");
  for (int i = 0; i < 2; ++i) {
    try {
      SaveOne(db, "during");
      ADD_FAILURE() << "a save into a garbage file succeeded";
    } catch (const store::database_exception& e) {
      EXPECT_NE(
          std::string(e.what()).find(
              "QelDevice.db was replaced by another file while open; the file now at its path cannot take events"),
          std::string::npos)
          << e.what();
    }
  }
  EXPECT_NE(db.take_file_change().find("cannot take events"), std::string::npos);
  EXPECT_EQ(db.take_file_change(), "");  // the failure is told once, not at every save
  EXPECT_EQ(fs::file_size("QelDevice.db"), garbage.size());
  fs::remove("QelDevice.db");
  SaveOne(db, "after");
  EXPECT_EQ(Rows("QelDevice.db", "after"), 1);
  EXPECT_EQ(Rows("QelDevice.db", "during"), 0);
  EXPECT_EQ(db.take_file_change(),
            "QelDevice.db was replaced by another file while open; created again with its tables");
}

// The relative name is the path in the folder of the first open: a folder
// removed fails saves (it is not made again here), and once made again under
// its name the file is created in it.
TEST(StoreFollowsPath, AFolderRemovedFailsSavesUntilItIsBack) {
  TempDir dir;
  fs::create_directory("data");
  ASSERT_EQ(::chdir("data"), 0);
  CreateEventDatabase();
  store::database db("QelDevice.db");
  SaveOne(db, "before");
  ASSERT_EQ(::chdir(".."), 0);
  fs::remove_all("data");
  try {
    SaveOne(db, "during");
    ADD_FAILURE() << "a save into a removed folder succeeded";
  } catch (const store::database_exception& e) {
    EXPECT_NE(std::string(e.what()).find("QelDevice.db was deleted while open; it cannot be created again"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists("QelDevice.db"));  // not in the working folder of now
  fs::create_directory("data");
  SaveOne(db, "after");
  EXPECT_EQ(Rows("data/QelDevice.db", "after"), 1);
}

}  // namespace
