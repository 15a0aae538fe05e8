// The audit trail in the event database: made beside the event table,
// written by the runner, read back as `qelhost audit` filters it.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "cards/audit_log.h"
#include "host/local_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::AuditEntry;
using qelhost::AuditFilter;
using qelhost::AuditLog;

// Builds an entry whose user, details and outcome are fixed, so callers name just the fields that
// the filter cases tell entries apart by. The id is left alone; the tests take ids from Record or
// from reading back.
AuditEntry Entry(const std::string& time, unsigned int data_id, std::int64_t card_id, const std::string& action) {
  AuditEntry e;
  e.time = time;
  e.user = "operator";
  e.action = action;
  e.data_id = data_id;
  e.card_id = card_id;
  e.details = "added 1";
  e.outcome = "changed";
  return e;
}

}  // namespace

struct AuditTrail : ::testing::Test {
  AuditTrail() {
    // The unnamed Database creates the file and closes it at the end of the statement, before the
    // writer opens it.
    SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer = std::make_unique<AuditLog>(file, true);
    writer->MakeTables();
  }

  std::vector<AuditEntry> Read(const AuditFilter& filter) const {
    std::vector<AuditEntry> entries;
    // Each call opens its own read-only connection, so the result is what the writer has committed
    // to the file, not state held in the writer.
    AuditLog(file, false).Read(filter, [&](const AuditEntry& e) { entries.push_back(e); });
    return entries;
  }

  // Joins the ids in the order read, so one comparison checks both which entries came back and
  // their order; no entries give an empty string.
  static std::string Ids(const std::vector<AuditEntry>& entries) {
    std::string text;
    for (const AuditEntry& e : entries) text += (text.empty() ? "" : " ") + std::to_string(e.id);
    return text;
  }

  // The order of these members matters: file is initialised from dir, and writer, destroyed first,
  // closes the database before dir goes.
  TempDir dir;
  std::string file = dir.File("QelDevice.db");
  std::unique_ptr<AuditLog> writer;  // once the file is there
};

TEST_F(AuditTrail, AnEntryIsStoredAsGivenAndTimedNowWhenItHasNoTime) {
  AuditEntry given = Entry("2026-12-18 16:40:00", 17, 1234567, "card add");
  // Quotes, a semicolon and non-ASCII text must come back unchanged.
  given.details = "number \"0012345678\" until 2025-06-30; 中文";
  const std::int64_t first = writer->Record(given);

  LocalClock::Set([] { return boost::posix_time::time_from_string("2026-12-19 07:01:02.750"); });
  const std::int64_t second = writer->Record(Entry("", 0, 0, "ioctl 0"));
  // The clock is shared by the whole process, so it is reset before the first ASSERT, which would
  // leave the test early on failure.
  LocalClock::Set(nullptr);
  EXPECT_GT(second, first);

  const std::vector<AuditEntry> entries = Read({});
  ASSERT_EQ(entries.size(), 2u);
  const AuditEntry& e = entries[0];
  EXPECT_EQ(e.id, first);
  EXPECT_EQ(e.time, "2026-12-18 16:40:00");
  EXPECT_EQ(e.user, "operator");
  EXPECT_EQ(e.action, "card add");
  EXPECT_EQ(e.data_id, 17u);
  EXPECT_EQ(e.card_id, 1234567);
  EXPECT_EQ(e.details, given.details);
  EXPECT_EQ(e.outcome, "changed");
  // The fraction is cut off, not rounded: 07:01:02.750 is stored as 07:01:02, not 07:01:03.
  EXPECT_EQ(entries[1].time, "2026-12-19 07:01:02") << "the event table's text form, to the second";
}

TEST_F(AuditTrail, AReaderGetsWhatTheFilterAsks) {
  // The trailing numbers are the ids a fresh table gives in order of recording; the expected
  // strings below refer to them.
  writer->Record(Entry("2026-12-18 08:00:00", 17, 1, "card add"));      // 1
  writer->Record(Entry("2026-12-18 09:00:00", 18, 1, "card add"));      // 2
  // Half a second past 10:00:00, yet an until of 10:00:00 must still include it.
  writer->Record(Entry("2026-12-18 10:00:00.500", 17, 2, "card add"));  // 3
  writer->Record(Entry("2026-12-18 11:00:00", 17, 0, "door open"));     // 4
  writer->Record(Entry("2026-12-19 00:00:00", 0, 0, "cards import"));   // 5
  const auto filter = [](auto set) {
    AuditFilter f;
    set(f);
    return f;
  };
  // A limit alone keeps the newest matches, so 2 of 5 gives "4 5". With a cursor it keeps the
  // oldest ones after it: after_id 1 and limit 1 give 2, not 5, so a reader moving its cursor
  // along skips nothing.
  const struct {
    const char* name;
    AuditFilter filter;
    const char* ids;
  } cases[] = {
      {"everything, oldest first", {}, "1 2 3 4 5"},
      {"one door", filter([](AuditFilter& f) { f.data_id = 17; }), "1 3 4"},
      {"one card", filter([](AuditFilter& f) { f.card_id = 1; }), "1 2"},
      {"door and card", filter([](AuditFilter& f) { f.data_id = 17, f.card_id = 1; }), "1"},
      {"since, inclusive", filter([](AuditFilter& f) { f.since = "2026-12-18 09:00:00"; }), "2 3 4 5"},
      {"until holds its whole second", filter([](AuditFilter& f) { f.until = "2026-12-18 10:00:00"; }), "1 2 3"},
      {"between", filter([](AuditFilter& f) { f.since = "2026-12-18 08:30:00", f.until = "2026-12-18 11:00:00"; }),
       "2 3 4"},
      {"the newest two, oldest first", filter([](AuditFilter& f) { f.limit = 2; }), "4 5"},
      {"the newest of a door", filter([](AuditFilter& f) { f.limit = 2, f.data_id = 17; }), "3 4"},
      {"after a cursor", filter([](AuditFilter& f) { f.after_id = 3; }), "4 5"},
      {"after a cursor, the first one", filter([](AuditFilter& f) { f.after_id = 1, f.limit = 1; }), "2"},
      {"nothing matches", filter([](AuditFilter& f) { f.data_id = 99; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(Read(c.filter)), c.ids);
  }
}

TEST_F(AuditTrail, MakingTheTableAgainKeepsItsEntriesAndRecordsItsVersion) {
  writer->Record(Entry("2026-12-18 08:00:00", 17, 1, "card add"));
  writer->MakeTables();
  EXPECT_EQ(Ids(Read({})), "1");
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("SELECT version FROM qelhost_schema WHERE name = 'qelhost_audit'").getInt(), 1);

  // Raises the stored version through a second connection, so the writer's next MakeTables meets a
  // table newer than the version 1 it records.
  db.exec("UPDATE qelhost_schema SET version = 2 WHERE name = 'qelhost_audit'");
  try {
    writer->MakeTables();
    FAIL() << "a newer table was taken";
  } catch (const std::runtime_error& e) {
    // The message must name the database file as well as the reason.
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
}

TEST(AuditLog, AReaderNeitherMakesNorWrites) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  EXPECT_THROW(AuditLog(file, false), std::runtime_error) << "no file: nothing made";
  // This database has an event table but no audit table, which Read must take as empty instead of
  // failing.
  SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE hxwpa31_event (id INTEGER)");
  AuditLog reader(file, false);
  int entries = 0;
  reader.Read({}, [&](const AuditEntry&) { ++entries; });
  EXPECT_EQ(entries, 0) << "a database from before the audit trail holds no entries";
  EXPECT_ANY_THROW(reader.Record(Entry("2026-12-18 08:00:00", 17, 1, "card add")));
}

TEST(AuditLog, AUserIsNamedByTheirUid) {
  EXPECT_EQ(qelhost::UserName(0), "root");
  // A uid without an account falls back to its number. This one is above 2147483647, so passing it
  // through a signed 32-bit integer would print a negative value.
  EXPECT_EQ(qelhost::UserName(3999999999u), "uid 3999999999");
}
