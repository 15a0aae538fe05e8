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
#include "store/database_file.h"
#include "store/exceptions.h"
#include "store/transaction.h"
#include "tests/support/door_rig.h"
#include "tests/support/reason_rows.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
  SaveWithReason(db, "before");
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
  SaveWithReason(db, "after");
  EXPECT_EQ(Rows("QelDevice.db", "after"), 1);
  EXPECT_EQ(Rows("QelDevice.db", "before"), 0);  // the lost file's WAL was not taken for the new file's
  // Made again while other connections may hold the lost file, a WAL file
  // would share its side files with them: it uses the rollback journal.
  if (GetParam().change == Change::kDeleted) {
    EXPECT_EQ(JournalMode("QelDevice.db"), "delete");
  }
  EXPECT_EQ(db.take_file_change(), std::string("QelDevice.db ") + GetParam().told);
  EXPECT_EQ(db.take_file_change(), "");  // told once
  SaveWithReason(db, "later");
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
  SaveWithReason(db, "before");
  const std::string garbage(8192, 'x');
  std::ofstream("garbage.db") << garbage;
  fs::rename("garbage.db", "QelDevice.db");
  for (int i = 0; i < 2; ++i) {
    try {
      SaveWithReason(db, "during");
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
  SaveWithReason(db, "after");
  EXPECT_EQ(Rows("QelDevice.db", "after"), 1);
  EXPECT_EQ(Rows("QelDevice.db", "during"), 0);
  EXPECT_EQ(db.take_file_change(),
            "QelDevice.db was replaced by another file while open; created again with its tables");
}

// Whoever can put a file at the path could read and edit every event saved
// into it: a file in the lost one's place that is not this process's own is
// never adopted, and a link is never followed, not even to make the file
// it points to. The save fails, telling why once, and nothing is written
// anywhere until the path holds a file of the process's own again.
TEST(StoreFollowsPath, AFileThatIsNotItsOwnIsNeverAdopted) {
  const struct {
    const char* name;
    // Puts the foreign file at QelDevice.db, the lost file deleted.
    void (*put)();
    const char* told;
  } cases[] = {
      {"another user's",
       [] {
         CreateEventDatabase("theirs.db");
         ASSERT_EQ(::chown("theirs.db", 65534, 65534), 0);
         fs::rename("theirs.db", "QelDevice.db");
       },
       "belongs to "},
      {"writable by others",
       [] {
         CreateEventDatabase("theirs.db");
         ASSERT_EQ(::chmod("theirs.db", 0666), 0);
         fs::rename("theirs.db", "QelDevice.db");
       },
       "is writable by others (mode 0666); fix: chmod 0640 "},
      {"writable by its group",
       [] {
         CreateEventDatabase("theirs.db");
         ASSERT_EQ(::chmod("theirs.db", 0660), 0);
         fs::rename("theirs.db", "QelDevice.db");
       },
       "is writable by its group (mode 0660); fix: chmod 0640 "},
      {"a link to a database",
       [] {
         CreateEventDatabase("elsewhere/theirs.db");
         fs::remove("QelDevice.db");
         fs::create_symlink("elsewhere/theirs.db", "QelDevice.db");
       },
       "is a symbolic link"},
      {"a dangling link",
       [] {
         fs::remove("QelDevice.db");
         fs::create_symlink("elsewhere/theirs.db", "QelDevice.db");
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory("elsewhere");
    CreateEventDatabase();
    store::database db("QelDevice.db");
    SaveWithReason(db, "before");
    c.put();
    for (int i = 0; i < 2; ++i) {
      try {
        SaveWithReason(db, "during");
        ADD_FAILURE() << "a save into a foreign file succeeded";
      } catch (const store::database_exception& e) {
        EXPECT_NE(std::string(e.what()).find("the file now at its path cannot take events: " + dir.path() +
                                             "/QelDevice.db " + c.told),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_NE(db.take_file_change().find(c.told), std::string::npos);
    EXPECT_EQ(db.take_file_change(), "");  // told once
    struct stat st;
    if (::stat("QelDevice.db", &st) == 0) {
      EXPECT_EQ(Rows("QelDevice.db", "during"), 0);
    }
    EXPECT_FALSE(fs::exists("elsewhere/theirs.db") && Rows("elsewhere/theirs.db", "during") != 0);
    EXPECT_FALSE(fs::exists("elsewhere/theirs.db") && fs::file_size("elsewhere/theirs.db") == 0)
        << "the link's target was made";
    fs::remove("QelDevice.db");
    SaveWithReason(db, "after");
    EXPECT_EQ(Rows("QelDevice.db", "after"), 1);
  }
}

// Made where a dangling link stands, the file would land wherever the link
// points, with SQLite's mode rather than a private one.
TEST(StoreFollowsPath, MakingTheFileNeverFollowsALink) {
  TempDir dir;
  fs::create_directory("elsewhere");
  fs::create_symlink("elsewhere/target.db", "QelDevice.db");
  try {
    store::create_database_file("QelDevice.db", "wal");
    ADD_FAILURE() << "made through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("QelDevice.db: cannot be created: QelDevice.db is a symbolic link"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists("elsewhere/target.db"));
  EXPECT_TRUE(fs::is_symlink("QelDevice.db"));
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
  SaveWithReason(db, "before");
  ASSERT_EQ(::chdir(".."), 0);
  fs::remove_all("data");
  try {
    SaveWithReason(db, "during");
    ADD_FAILURE() << "a save into a removed folder succeeded";
  } catch (const store::database_exception& e) {
    EXPECT_NE(std::string(e.what()).find("QelDevice.db was deleted while open; it cannot be created again"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists("QelDevice.db"));  // not in the working folder of now
  fs::create_directory("data");
  SaveWithReason(db, "after");
  EXPECT_EQ(Rows("data/QelDevice.db", "after"), 1);
}

}  // namespace
