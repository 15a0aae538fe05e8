// The hxwpa31_event mapping: statement texts, stored forms, ids and errors,
// each checked against what SQLite holds, read with the C API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "door/event/hxwpa31_event.h"
#include "store/database.h"
#include "store/exceptions.h"
#include "store/time_text.h"
#include "store/transaction.h"
#include "tests/support/door_rig.h"
#include "tests/support/event_table_text.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using traits = store::object_traits<hxwpa31_event>;

// A whole second, so its stored text has no fraction; tests add milliseconds to get the longer
// form.
const ptime kMorning(date(2024, 3, 5), time_duration(7, 8, 9));

// The order of the question marks is the order in which values must be bound: in the update the
// six columns come first and the id last. Wrapping one side in std::string makes EXPECT_EQ compare
// characters, since two plain char pointers would be compared by address.
TEST(StoreEventMapping, StatementTexts) {
  const std::string columns =
      "SELECT \"hxwpa31_event\".\"id\", \"hxwpa31_event\".\"data_id\", \"hxwpa31_event\".\"EventTime\", "
      "\"hxwpa31_event\".\"ReaderChannel\", \"hxwpa31_event\".\"EventType\", \"hxwpa31_event\".\"CardNo\", "
      "\"hxwpa31_event\".\"Reason\" FROM \"hxwpa31_event\"";
  EXPECT_EQ(traits::insert_statement,
            std::string("INSERT INTO \"hxwpa31_event\" (\"id\", \"data_id\", \"EventTime\", \"ReaderChannel\", "
                        "\"EventType\", \"CardNo\", \"Reason\") VALUES (?, ?, ?, ?, ?, ?, ?)"));
  EXPECT_EQ(traits::find_statement, columns + " WHERE \"hxwpa31_event\".\"id\"=?");
  EXPECT_EQ(traits::update_statement,
            std::string("UPDATE \"hxwpa31_event\" SET \"data_id\"=?, \"EventTime\"=?, \"ReaderChannel\"=?, "
                        "\"EventType\"=?, \"CardNo\"=?, \"Reason\"=? WHERE \"id\"=?"));
  EXPECT_EQ(traits::erase_statement, std::string("DELETE FROM \"hxwpa31_event\" WHERE \"id\"=?"));
  EXPECT_EQ(traits::query_statement, columns);
  EXPECT_EQ(traits::erase_query_statement, std::string("DELETE FROM \"hxwpa31_event\""));
  EXPECT_EQ(traits::drop_statement, std::string("DROP TABLE IF EXISTS \"hxwpa31_event\""));
  EXPECT_EQ(traits::create_statement, std::string(kEventTableCreateText));
}

// An id of 0 marks a record not yet saved, because SQLite's generated ids start at 1. The unset
// EventTime is a value that can be stored: it becomes NULL.
TEST(StoreEventMapping, NewRecordDefaults) {
  hxwpa31_event e;
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(e.data_id, 0u);
  EXPECT_TRUE(e.EventTime.is_not_a_date_time());
  EXPECT_EQ(e.CardNo, "");
  EXPECT_EQ(e.Reason, "");
}

// A fraction is written with six digits, and only when it is not zero: 250 ms gives .250000. An
// unset time has no text at all, and each form must read back to the time it came from.
TEST(StoreTimeText, Forms) {
  struct Case {
    ptime time;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {kMorning, std::string("2024-03-05 07:08:09")},
      {kMorning + milliseconds(250), std::string("2024-03-05 07:08:09.250000")},
      {kMorning + boost::posix_time::microseconds(1), std::string("2024-03-05 07:08:09.000001")},
      {ptime(date(1999, 12, 31), time_duration(23, 59, 59)), std::string("1999-12-31 23:59:59")},
      {ptime(boost::posix_time::not_a_date_time), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    EXPECT_EQ(store::time_to_text(c.time), c.text);
    const ptime back = store::time_from_text(c.text);
    // The unset time is tested separately, so this row does not depend on how ptime compares such
    // values.
    EXPECT_TRUE(back == c.time || (back.is_not_a_date_time() && c.time.is_not_a_date_time()));
  }
  // Infinite times have no stored form and are refused, unlike the unset time.
  EXPECT_THROW(store::time_to_text(ptime(boost::posix_time::pos_infin)), store::special_value);
  EXPECT_THROW(store::time_to_text(ptime(boost::posix_time::neg_infin)), store::special_value);
}

// A fresh directory with the event table, and one database object on it.
struct EventStore {
  // Members are built before this body runs, so dir and db already exist when the table is
  // created. With dir declared first, the directory also outlives the database object.
  EventStore() { CreateEventDatabase(); }

  // Each save is its own transaction. If persist throws, the commit is not reached and the
  // exception passes to the caller.
  std::uint32_t Save(hxwpa31_event& e) {
    store::transaction t(db.begin());
    const std::uint32_t id = db.persist(e);
    t.commit();
    return id;
  }

  TempDir dir;
  store::database db{"QelDevice.db"};
};

// The negative channel and the non-ASCII reason are chosen to show that sign and UTF-8 text
// survive storage.
hxwpa31_event Event(ptime time = kMorning) {
  hxwpa31_event e;
  e.data_id = 17;
  e.EventTime = time;
  e.ReaderChannel = -56;
  e.EventType = 3;
  e.CardNo = "12345678";
  e.Reason = "刷卡开门";
  return e;
}

TEST(StoreEventMapping, InsertStoresEveryColumnAndAssignsIds) {
  EventStore s;
  hxwpa31_event a = Event();
  hxwpa31_event b = Event(kMorning + milliseconds(250));
  // EXPECT_EQ takes its arguments by reference, so a.id is compared after Save has filled it in.
  EXPECT_EQ(s.Save(a), a.id);
  EXPECT_EQ(s.Save(b), b.id);
  EXPECT_GT(a.id, 0u);
  EXPECT_GT(b.id, 0u);
  EXPECT_NE(a.id, b.id);

  // Both saves are committed by now, so this separate reader sees the rows as the file holds them
  // and not through the mapping.
  SqlFile f;
  const std::string row = "FROM hxwpa31_event WHERE id=" + std::to_string(a.id);
  EXPECT_EQ(f.Scalar("SELECT data_id " + row), "17");
  EXPECT_EQ(f.Scalar("SELECT EventTime " + row), "2024-03-05 07:08:09");
  EXPECT_EQ(f.ColumnType("SELECT EventTime " + row), SQLITE_TEXT);
  EXPECT_EQ(f.Scalar("SELECT ReaderChannel " + row), "-56");
  EXPECT_EQ(f.ColumnType("SELECT ReaderChannel " + row), SQLITE_INTEGER);
  EXPECT_EQ(f.Scalar("SELECT EventType " + row), "3");
  EXPECT_EQ(f.Scalar("SELECT CardNo " + row), "12345678");
  // The card number is all digits: a column with numeric affinity would have turned it into an
  // integer, and a number with leading zeros would lose them.
  EXPECT_EQ(f.ColumnType("SELECT CardNo " + row), SQLITE_TEXT);
  EXPECT_EQ(f.Scalar("SELECT Reason " + row), "刷卡开门");
  EXPECT_EQ(f.Scalar("SELECT EventTime FROM hxwpa31_event WHERE id=" + std::to_string(b.id)),
            "2024-03-05 07:08:09.250000");
}

// What SQLite actually ran for one save, as it reports each statement it
// starts: the mapping's insert text, exactly, between BEGIN and COMMIT.
TEST(StoreEventMapping, ASaveRunsTheInsertStatementText) {
  EventStore s;
  std::vector<std::string> ran;
  // For this event SQLite passes the prepared statement as the third argument. sqlite3_sql returns
  // its text with the question marks still in place, so it can be compared with the mapping's
  // constant.
  auto record = [](unsigned, void* context, void* statement, void*) {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  };
  hxwpa31_event e = Event();
  store::transaction t(s.db.begin());
  sqlite3* handle = s.db.connection().getHandle();
  // Switched on after the transaction has begun, which is why BEGIN is not in the expected list
  // while COMMIT is.
  sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, record, &ran);
  s.db.persist(e);
  t.commit();
  // Must be switched off before the test ends: the context points to ran, which is destroyed
  // before the store and its connection.
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{traits::insert_statement, "COMMIT"}));
  EXPECT_EQ(std::string(traits::insert_statement),
            "INSERT INTO \"hxwpa31_event\" (\"id\", \"data_id\", \"EventTime\", \"ReaderChannel\", "
            "\"EventType\", \"CardNo\", \"Reason\") VALUES (?, ?, ?, ?, ?, ?, ?)");
}

TEST(StoreEventMapping, TextEdgesAreStoredAsGiven) {
  EventStore s;
  hxwpa31_event e = Event(ptime(boost::posix_time::not_a_date_time));
  e.CardNo = "";
  // 42 bytes, well over the declared varchar(20).
  e.Reason = "开关门记录-开启开关门记录-关闭";
  s.Save(e);
  SqlFile f;
  const std::string row = "FROM hxwpa31_event WHERE id=" + std::to_string(e.id);
  // An unset time is stored as NULL, but an empty card number stays an empty text; the two must
  // not be mixed up.
  EXPECT_EQ(f.ColumnType("SELECT EventTime " + row), SQLITE_NULL);
  EXPECT_EQ(f.ColumnType("SELECT CardNo " + row), SQLITE_TEXT);
  EXPECT_EQ(f.Scalar("SELECT CardNo " + row), "");
  // SQLite does not enforce a declared varchar length, so the long text comes back whole.
  EXPECT_EQ(f.Scalar("SELECT Reason " + row), "开关门记录-开启开关门记录-关闭");

  store::transaction t(s.db.begin());
  traits::pointer_type back = traits::load(s.db, e.id);
  EXPECT_TRUE(back->EventTime.is_not_a_date_time());
  EXPECT_EQ(back->CardNo, "");
  EXPECT_EQ(back->Reason, e.Reason);
}

// The time is converted before the insert runs, so the failure leaves the record's id at 0 and the
// table empty. The second pass also shows that the same database object can start a new
// transaction after the first one failed.
TEST(StoreEventMapping, InfinityFailsBeforeAnythingIsWritten) {
  EventStore s;
  for (ptime t : {ptime(boost::posix_time::pos_infin), ptime(boost::posix_time::neg_infin)}) {
    hxwpa31_event e = Event(t);
    EXPECT_THROW(s.Save(e), store::special_value);
    EXPECT_EQ(e.id, 0u);
  }
  SqlFile f;
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM hxwpa31_event"), "0");
  // Not even an id was consumed.
  EXPECT_EQ(f.Scalar("SELECT seq FROM sqlite_sequence WHERE name='hxwpa31_event'"), std::nullopt);
}

TEST(StoreEventMapping, IdsAreNeverReused) {
  EventStore s;
  for (int i = 0; i < 3; ++i) {
    hxwpa31_event e = Event();
    s.Save(e);
  }
  SqlFile f;
  f.Exec("DELETE FROM hxwpa31_event");
  hxwpa31_event e = Event();
  // The three deleted rows had ids 1 to 3. AUTOINCREMENT remembers the highest id, so the next is
  // 4; a plain rowid would start again at 1 in an empty table.
  EXPECT_EQ(s.Save(e), 4u);
}

TEST(StoreEventMapping, InsertThatAddsNoRowIsAlreadyPersistent) {
  EventStore s;
  SqlFile f;
  // RAISE(IGNORE) drops the insert without an SQLite error, so the mapping can notice it only by
  // finding that no row was added.
  f.Exec("CREATE TRIGGER skip BEFORE INSERT ON hxwpa31_event BEGIN SELECT RAISE(IGNORE); END");
  hxwpa31_event e = Event();
  EXPECT_THROW(s.Save(e), store::object_already_persistent);
  EXPECT_EQ(e.id, 0u);
}

TEST(StoreEventMapping, MissingTableIsADatabaseError) {
  EventStore s;
  SqlFile f;
  f.Exec("DROP TABLE hxwpa31_event");
  hxwpa31_event e = Event();
  // A try block is used because the exception's content is checked too: SQLITE_ERROR is a general
  // code, and only the message tells that the table is missing.
  try {
    s.Save(e);
    ADD_FAILURE() << "no error";
  } catch (const store::database_exception& x) {
    EXPECT_EQ(x.error(), SQLITE_ERROR);
    EXPECT_NE(std::string(x.what()).find("no such table"), std::string::npos) << x.what();
  }
}

// The operations nothing in the driver calls, briefly.
TEST(StoreEventMapping, LoadUpdateEraseAndQuery) {
  // The two rows differ in data_id, 17 and 18, so that a condition can pick one of them.
  EventStore s;
  hxwpa31_event a = Event();
  hxwpa31_event b = Event(kMorning + milliseconds(250));
  b.data_id = 18;
  s.Save(a);
  s.Save(b);

  store::transaction t(s.db.begin());
  traits::pointer_type loaded = traits::load(s.db, b.id);
  EXPECT_EQ(loaded->id, b.id);
  EXPECT_EQ(loaded->data_id, 18u);
  EXPECT_EQ(loaded->EventTime, b.EventTime);
  EXPECT_EQ(loaded->ReaderChannel, -56);
  EXPECT_EQ(loaded->EventType, 3);
  EXPECT_EQ(loaded->CardNo, "12345678");
  EXPECT_EQ(loaded->Reason, "刷卡开门");
  EXPECT_THROW(traits::load(s.db, 999), store::object_not_persistent);

  loaded->Reason = "changed";
  traits::update(s.db, *loaded);
  EXPECT_EQ(traits::load(s.db, b.id)->Reason, "changed");
  hxwpa31_event ghost = Event();
  ghost.id = 999;
  // An update that matches no row is an error and does not insert the record.
  EXPECT_THROW(traits::update(s.db, ghost), store::object_not_persistent);

  EXPECT_EQ(traits::query(s.db).size(), 2u);
  // The text is appended to the query statement and its question mark is filled from the list; the
  // value is given as text and still matches the stored 18.
  std::vector<traits::pointer_type> rows = traits::query(s.db, "WHERE \"data_id\"=?", {"18"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->id, b.id);

  traits::erase(s.db, a.id);
  EXPECT_THROW(traits::erase(s.db, a.id), store::object_not_persistent);
  // The only row with data_id 17 has just been erased. Here no match is a count of 0, while erase
  // by id throws.
  EXPECT_EQ(traits::erase_query(s.db, "WHERE \"data_id\"=?", {"17"}), 0u);
  // Without a condition every remaining row goes; only the one with data_id 18 is left, so the
  // count is 1.
  EXPECT_EQ(traits::erase_query(s.db), 1u);
  // Committed before SqlFile looks, since another connection does not see uncommitted deletions.
  t.commit();
  SqlFile f;
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM hxwpa31_event"), "0");
}

}  // namespace
