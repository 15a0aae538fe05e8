// Retention of the event table: what goes by age and by count, what a
// forwarder's floor holds back, and that a writer's lock is never waited out.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/config.h"
#include "runner/event_retention.h"
#include "tests/support/event_table_text.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using qelhost::EventRetention;
using qelhost::RetentionPolicy;

// 100 rows a day apart, id 100 an hour from now (so id 70 is an hour short
// of 30 days old), and one without a time as id 101.
std::string MakeTable(const TempDir& dir) {
  const std::string file = dir.File("QelDevice.db");
  // The stream is closed at once and leaves an empty file, which SQLite takes as an empty
  // database.
  std::ofstream{file};
  SqlFile db(file);
  // WAL mode is stored in the file, so later connections use it too, and Ids can read while a pass
  // is writing.
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec(kEventTableCreateText);
  // Row i is 100 - i days old, less an hour: 69 is 30 days 23 hours old and 70 is 29 days 23
  // hours, so a 30-day limit falls between them.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO hxwpa31_event SELECT NULL, 17, datetime('now', 'localtime', '-' || (100 - i) || ' days', '+1 "
      "hour'), 5, 1, "
      "CAST(i AS TEXT), '正常打卡' FROM n");
  db.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, NULL, 5, 1, '', 'no time')");
  return file;
}

// count(EventTime) skips NULL, so ids 70 to 101 read "70-101 32 31" with the timeless row 101
// making the difference. A gap in the ids would show as a count below max - min + 1.
std::string Ids(const std::string& file) {
  return SqlFile(file)
      .Scalar("SELECT min(id) || '-' || max(id) || ' ' || count(*) || ' ' || count(EventTime) FROM hxwpa31_event")
      .value_or("");
}

TEST(EventRetention, OldRowsGoByAgeOrByCountInBatches) {
  // With both limits set, the one that reaches further decides: 30 days takes ids 1 to 69 where 50
  // rows would take 1 to 51, while 90 days takes only 1 to 9 where 20 rows takes 1 to 81.
  const struct {
    const char* name;
    std::optional<int> days;
    std::optional<long long> rows;
    long long deleted;
    const char* left;  // "min-max count timed"
  } cases[] = {
      // Older than 30 days: ids 1 to 69.
      {"by age", 30, {}, 69, "70-101 32 31"},
      // The newest 10 ids stay, the timeless one among them.
      {"by count", {}, 10, 91, "92-101 10 9"},
      // Either policy makes a row due.
      {"both", 30, 50, 69, "70-101 32 31"},
      {"both, the count first", 90, 20, 81, "82-101 20 19"},
      {"nothing due", 365, 1000, 0, "1-101 101 100"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = MakeTable(dir);
    RetentionPolicy policy;
    policy.days = c.days;
    policy.rows = c.rows;
    // 91 rows make exactly 13 batches of 7, while 69 leave a last batch of 6, so full and partial
    // endings are both met.
    policy.batch_rows = 7;  // many batches
    policy.batch_gap_ms = 0;
    EventRetention retention(file, policy);
    EXPECT_EQ(retention.RunOnce(), c.deleted) << c.name;
    EXPECT_EQ(Ids(file), c.left) << c.name;
    EXPECT_EQ(retention.RunOnce(), 0) << c.name << ": a second pass finds nothing";
  }
}

TEST(EventRetention, AForwardersFloorHoldsItsRowsBack) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  RetentionPolicy policy;
  policy.rows = 5;
  std::optional<long long> acknowledged = 20;
  // The callback reads the variable by reference, so a new value counts from the next pass. Five
  // rows to keep makes ids 1 to 96 due, but a floor of 20 lets only 1 to 20 go.
  EventRetention retention(file, policy, [&acknowledged] { return acknowledged; });
  EXPECT_EQ(retention.RunOnce(), 20);
  EXPECT_EQ(Ids(file), "21-101 81 80");
  // Nothing acknowledged yet: nothing held back... only when the forwarder says so.
  acknowledged = 60;
  EXPECT_EQ(retention.RunOnce(), 40);
  EXPECT_EQ(Ids(file), "61-101 41 40");
  // An empty optional means no floor, not a floor of zero: the remaining due rows, 61 to 96, all
  // go.
  acknowledged.reset();
  EXPECT_EQ(retention.RunOnce(), 36);
  EXPECT_EQ(Ids(file), "97-101 5 4");
}

TEST(EventRetention, AWritersLockIsNotWaitedOut) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  RetentionPolicy policy;
  policy.rows = 5;
  EventRetention retention(file, policy);
  SqlFile writer(file);
  // IMMEDIATE takes SQLite's single write lock at once, not at the first write.
  writer.Exec("BEGIN IMMEDIATE");
  writer.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, NULL, 5, 0, '', 'held')");
  // A pass that meets the lock reports 0 without throwing and leaves its rows for a later pass.
  EXPECT_EQ(retention.RunOnce(), 0);
  writer.Exec("COMMIT");
  // The writer's row became id 102, so the newest five are now 98 to 102.
  EXPECT_EQ(retention.RunOnce(), 97);
  EXPECT_EQ(Ids(file), "98-102 5 3");
}

TEST(EventRetention, TheThreadRunsPassesUntilStopped) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  RetentionPolicy policy;
  policy.rows = 3;
  policy.interval_s = 1;
  EventRetention retention(file, policy);
  retention.Start();
  // Ids opens its own connection on each try, so it sees only deletions the thread has committed.
  EXPECT_TRUE(WaitUntil([&] { return Ids(file) == "99-101 3 2"; }));
  retention.Stop();
  EXPECT_EQ(Ids(file), "99-101 3 2");
}

TEST(EventRetention, TheConfigurationTurnsItOn) {
  const std::string base =
      R"({"plugins": ["x.so"], "ports": [{"device": "/dev/null", "devices": [{"type": "doortavo", "data_id": 17}]}]})";
  auto parse = [&](const std::string& extra) {
    // The closing brace of base is cut off and put back after the extra text, which must therefore
    // be empty or start with a comma.
    return qelhost::ParseConfig(base.substr(0, base.size() - 1) + extra + "}", "site.json");
  };
  EXPECT_FALSE(parse("").retention.enabled());
  const qelhost::RunnerConfig config = parse(R"(, "retention": {"days": 90, "batch_rows": 200})");
  EXPECT_EQ(config.retention.days, 90);
  EXPECT_FALSE(config.retention.rows);
  EXPECT_EQ(config.retention.batch_rows, 200);
  EXPECT_EQ(parse(R"(, "retention": {"rows": 1000000})").retention.rows, 1000000);
  // Refused in turn: a section without a limit, zero days, an unknown key, and a number in place
  // of an object.
  for (const char* bad : {R"(, "retention": {})", R"(, "retention": {"days": 0})", R"(, "retention": {"weeks": 2})",
                          R"(, "retention": 30)"}) {
    EXPECT_THROW(parse(bad), qelhost::ConfigError) << bad;
  }
  EXPECT_THROW(parse(R"(, "event_indexes": "never")"), qelhost::ConfigError);
  EXPECT_EQ(parse(R"(, "event_indexes": "always")").event_indexes, "always");
}

}  // namespace
