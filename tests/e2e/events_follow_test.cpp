// `qelhost events --follow` as an operator runs it: a row stored while it
// runs is printed, and SIGINT or SIGTERM ends it with exit code 0.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/subprocess.h"
#include "tests/support/event_table_text.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kGenerousMs = 20000;

void Insert(const std::string& file, int card) {
  SqlFile db(file);
  db.Exec("PRAGMA busy_timeout=10000");
  db.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, '2024-03-05 14:07:00', 5, 1, '" + std::to_string(card) +
          "', '正常打卡')");
}

// The next line that holds `text`; false when none came in time.
bool LineWith(qelhost::Subprocess& follow, const std::string& text, std::string& line) {
  while (follow.ReadLine(line, kGenerousMs)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(EventsFollow, AStoredSwipeIsPrintedAndASignalEndsItCleanly) {
  for (const char* mode : {"WAL", "DELETE"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      TempDir dir;
      const std::string file = dir.File("QelDevice.db");
      std::ofstream{file};
      {
        SqlFile db(file);
        db.Exec(kEventTableCreateText);
        db.Exec(std::string("PRAGMA journal_mode=") + mode);
      }
      Insert(file, 1000);
      qelhost::Subprocess follow({QELHOST_EXE, "events", "--db", file, "--follow", "--format", "jsonl"},
                                 dir.File("follow.err"));
      std::string line;
      // The newest row first, then each one as it is stored, in order.
      ASSERT_TRUE(LineWith(follow, "\"CardNo\": \"1000\"", line)) << mode;
      EXPECT_NE(line.find("\"id\": 1,"), std::string::npos) << line;
      Insert(file, 1001);
      ASSERT_TRUE(LineWith(follow, "\"CardNo\": \"1001\"", line)) << mode;
      EXPECT_NE(line.find("\"id\": 2,"), std::string::npos) << line;
      Insert(file, 1002);
      Insert(file, 1003);
      ASSERT_TRUE(LineWith(follow, "\"CardNo\": \"1002\"", line)) << mode;
      ASSERT_TRUE(LineWith(follow, "\"CardNo\": \"1003\"", line)) << mode;

      follow.Signal(sig);
      int status = -1;
      ASSERT_TRUE(follow.Wait(kGenerousMs, status)) << mode;
      EXPECT_TRUE(WIFEXITED(status)) << mode << " " << sig;
      EXPECT_EQ(WEXITSTATUS(status), 0) << mode << " " << sig;
    }
  }
}

}  // namespace
