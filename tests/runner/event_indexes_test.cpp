// The runner's indexes for the operator's queries: made on a table the
// runner creates, on an existing one only when asked, and each query of
// `qelhost events` bounded by one of them.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_types/door/event_reader.h"
#include "runner/event_db.h"
#include "tests/support/event_table_text.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Indexes(const std::string& file) {
  return SqlFile(file)
      .Scalar(
          "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
          "name NOT LIKE 'sqlite_%' ORDER BY name)")
      .value_or("");
}

const char kAllIndexes[] = "hxwpa31_event_CardNo_i hxwpa31_event_EventTime_i hxwpa31_event_data_id_EventTime_i";

TEST(EventIndexes, MadeOnATableTheRunnerCreatesAndOnAnOwnersFileOnlyWhenAsked) {
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db");
  EXPECT_EQ(Indexes("QelDevice.db"), kAllIndexes);
  // Again at the next start: IF NOT EXISTS, nothing changes.
  EXPECT_EQ(qelhost::EnsureEventDatabase("QelDevice.db", "wal", true),
            "event database QelDevice.db is ready (its table exists, indexes ready)");
  EXPECT_EQ(Indexes("QelDevice.db"), kAllIndexes);

  // A file another program made with the table: left without indexes...
  std::ofstream("Owned.db").close();
  SqlFile("Owned.db").Exec(kEventTableCreateText);
  EXPECT_EQ(qelhost::EnsureEventDatabase("Owned.db"), "event database Owned.db is ready (its table exists)");
  EXPECT_EQ(Indexes("Owned.db"), "");
  // ...until the configuration asks for them.
  qelhost::EnsureEventDatabase("Owned.db", "wal", true);
  EXPECT_EQ(Indexes("Owned.db"), kAllIndexes);
}

// EXPLAIN QUERY PLAN of the statement `qelhost events` runs for `filter`,
// its detail lines joined by " | ".
std::string Plan(SqlFile& db, const qelhost::EventFilter& filter) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN " + qelhost::EventSelectText(filter);
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::string plan;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    plan += (plan.empty() ? "" : " | ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
  return plan;
}

TEST(EventIndexes, EveryOperatorQueryIsBoundedByAnIndex) {
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db");
  SqlFile db("QelDevice.db");
  // Enough rows of several doors for the planner to weigh the indexes.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) "
      "SELECT i % 8, datetime('2024-01-01', '+' || i || ' minutes'), 5, 1, CAST(i % 300 AS TEXT), '正常打卡' FROM n");
  db.Exec("ANALYZE");

  qelhost::EventFilter newest;
  newest.by_time = true;
  newest.limit = 20;
  qelhost::EventFilter week;
  week.by_time = true;
  week.since = "2024-01-01 00:00:00";
  week.until = "2024-01-07 23:59:59";
  qelhost::EventFilter door_week = week;
  door_week.data_id = 3;
  qelhost::EventFilter card;
  card.by_time = true;
  card.card = "42";
  qelhost::EventFilter cursor;
  cursor.after_id = 100;
  cursor.limit = 50;
  cursor.newest = false;
  const struct {
    const char* name;
    qelhost::EventFilter filter;
    std::string uses;
  } cases[] = {
      // The newest rows are read off the end of the time index: no sort of the table.
      {"newest 20", newest, "SCAN hxwpa31_event USING INDEX hxwpa31_event_EventTime_i"},
      {"a week", week, "SEARCH hxwpa31_event USING INDEX hxwpa31_event_EventTime_i (EventTime>? AND EventTime<?)"},
      {"one door, a week", door_week,
       "SEARCH hxwpa31_event USING INDEX hxwpa31_event_data_id_EventTime_i (data_id=? AND EventTime>? AND "
       "EventTime<?)"},
      {"one card", card, "SEARCH hxwpa31_event USING INDEX hxwpa31_event_CardNo_i (CardNo=?)"},
      {"cursor", cursor, "SEARCH hxwpa31_event USING INTEGER PRIMARY KEY (rowid>?)"},
  };
  for (const auto& c : cases) {
    const std::string plan = Plan(db, c.filter);
    EXPECT_NE(plan.find(c.uses), std::string::npos) << c.name << ": " << plan;
    // Only the few rows picked are sorted, never the table.
    EXPECT_EQ(plan.find("SCAN hxwpa31_event |"), std::string::npos) << c.name << ": " << plan;
    if (c.filter.limit || !c.filter.card) {
      EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY | "), std::string::npos) << c.name << ": " << plan;
    }
  }
}

}  // namespace
