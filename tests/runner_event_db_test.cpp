// The runner's start: the event database is made when missing and never
// dropped. The unit-test binary holds the plug-in's code, so its schema is
// registered here as it is in a runner that loaded doortavo.so.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/event_db.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RunnerEventDb, AMissingFileOrTableIsCreatedAndAnExistingTableKeepsItsRows) {
  TempDir dir;
  EXPECT_EQ(qelhost::EnsureEventDatabase("QelDevice.db"), "event database QelDevice.db created");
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
  EXPECT_EQ(qelhost::EnsureEventDatabase("Other.db"), "event database Other.db: table created");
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

}  // namespace
