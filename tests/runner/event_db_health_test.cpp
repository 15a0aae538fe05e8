// The runner's start-up check that the event database can take events.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runner/event_db.h"
#include "runner/event_db_health.h"
#include "tests/support/fault_mounts.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::EventDatabaseWriteProblem;

// The tests make an event database, put one obstacle in its way (a read-only file, a read-only
// folder, a full file system), check the text that EventDatabaseWriteProblem gives, then lift the
// obstacle and check that the complaint goes with it. Problem turns "no problem" into an empty
// string, so one comparison covers both outcomes. Relative names and dir.File stand for the same
// files here, so the TempDir has to come first in each test.
std::string Problem(const std::string& file) { return EventDatabaseWriteProblem(file).value_or(""); }

TEST(RunnerEventDbHealth, AWritableFileHasNoProblemAndTheCheckLeavesNoTrace) {
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db");
  EXPECT_EQ(Problem("QelDevice.db"), "");
  EXPECT_EQ(Problem(dir.File("QelDevice.db")), "");
  // A test write that was kept would show up here as a schema entry named qelhost...
  EXPECT_EQ(SqlFile().Scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'qelhost%'"), "0");
  EXPECT_FALSE(std::filesystem::exists("QelDevice.db-journal"));
}

TEST(RunnerEventDbHealth, AReadOnlyFileOrFolderIsNamedAsTheCause) {
  TempDir dir;
  std::filesystem::create_directory("data");
  qelhost::EnsureEventDatabase("data/QelDevice.db");
  {
    ReadOnlyPath file("data/QelDevice.db");
    EXPECT_NE(Problem("data/QelDevice.db").find("the file cannot be written: "), std::string::npos)
        << Problem("data/QelDevice.db");
  }
  // The guard's scope has ended, so the same call must look again and find nothing.
  EXPECT_EQ(Problem("data/QelDevice.db"), "");
  {
    // SQLite creates its journal or WAL files beside the database, so a writable file in a
    // read-only folder is not enough.
    ReadOnlyPath folder(dir.File("data"));
    const std::string problem = Problem("data/QelDevice.db");
    // A mount says so of the whole file system; without root the folder's
    // mode is what refuses.
    EXPECT_TRUE(problem == "its file system is mounted read-only" ||
                problem.find("its folder cannot be written") != std::string::npos)
        << problem;
  }
  EXPECT_EQ(Problem("data/QelDevice.db"), "");
}

TEST(RunnerEventDbHealth, AFullFileSystemIsNamedWithItsFreeSpace) {
  TempDir dir;
  std::filesystem::create_directory("tiny");
  // 256 KiB holds the new database but is less than the check wants free, so it complains even
  // before Fill.
  TinyFileSystem tiny(dir.File("tiny"), 256 * 1024);
  if (!tiny.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  qelhost::EnsureEventDatabase("tiny/QelDevice.db");
  // Short of room, though a write still fits.
  EXPECT_EQ(Problem("tiny/QelDevice.db").rfind("only ", 0), 0u) << Problem("tiny/QelDevice.db");
  EXPECT_EQ(Problem("tiny/QelDevice.db").find("test write"), std::string::npos) << Problem("tiny/QelDevice.db");
  tiny.Fill();
  const std::string full = Problem("tiny/QelDevice.db");
  EXPECT_EQ(full.rfind("only 0 KiB free on its file system; a test write failed: ", 0), 0u) << full;
  tiny.Unfill();
  // Space is still short after Unfill, so only the failed write has to disappear from the text.
  EXPECT_EQ(Problem("tiny/QelDevice.db").find("test write"), std::string::npos);
}

}  // namespace
