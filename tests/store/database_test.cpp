// The persistence layer itself: opening, transactions, the schema catalog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "door/event/hxwpa31_event.h"
#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"
#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

using traits = store::object_traits<hxwpa31_event>;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

hxwpa31_event Event(const std::string& reason = "r") {
  hxwpa31_event e;
  e.data_id = 17;
  e.ReaderChannel = 5;
  e.EventType = 0;
  e.Reason = reason;
  return e;
}

long long Count(const std::string& table = "hxwpa31_event") {
  SqlFile f;
  return std::stoll(*f.Scalar("SELECT count(*) FROM \"" + table + "\""));
}

bool TableExists() {
  SqlFile f;
  return f.Scalar("SELECT count(*) FROM sqlite_master WHERE name='hxwpa31_event'") == "1";
}

// A database file with no tables.
void CreateEmptyFile() {
  store::database db("QelDevice.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  store::transaction t(db.begin());
  db.execute("PRAGMA user_version=0");
  t.commit();
}

// One event in its own transaction.
void SaveOne(store::database& db, const std::string& reason = "r") {
  hxwpa31_event e = Event(reason);
  store::transaction t(db.begin());
  db.persist(e);
  t.commit();
}

// A fresh directory with a database file, with or without the event table,
// and one database object on it.
struct Store {
  explicit Store(bool with_table = true) {
    if (with_table) {
      CreateEventDatabase();
    } else {
      CreateEmptyFile();
    }
  }
  TempDir dir;
  store::database db{"QelDevice.db"};
};

TEST(StoreDatabase, MissingFileFailsUntilItExistsAndIsNeverCreated) {
  TempDir dir;
  store::database db("QelDevice.db");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(db.begin(), store::database_exception);
    EXPECT_FALSE(FileExists("QelDevice.db"));
  }
  // The failed opens left nothing behind: once the file is there, the same
  // object opens it.
  CreateEventDatabase();
  SaveOne(db);
  EXPECT_EQ(Count(), 1);
}

TEST(StoreDatabase, ConnectionHasForeignKeysAndBusyTimeout) {
  Store s;
  store::database& db = s.db;
  store::transaction t(db.begin());
  SQLite::Database& c = db.connection();
  EXPECT_EQ(c.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(c.execAndGet("PRAGMA busy_timeout").getInt(), store::database::kBusyTimeoutMs);
  // Plain BEGIN is deferred: nothing is locked until the first write.
  SqlFile other;
  EXPECT_NO_THROW(other.Exec("BEGIN IMMEDIATE; ROLLBACK"));
}

// Each transaction waits for a lock as long as its begin() says, whatever
// the one before it said; none or a negative time means not at all.
TEST(StoreDatabase, EachBeginSetsItsOwnBusyTimeout) {
  Store s;
  const int cases[][2] = {{1234, 1234}, {0, 0}, {-5, 0}, {store::database::kBusyTimeoutMs, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    store::transaction t(s.db.begin(c[0]));
    EXPECT_EQ(s.db.connection().execAndGet("PRAGMA busy_timeout").getInt(), c[1]);
  }
  store::transaction t(s.db.begin());
  EXPECT_EQ(s.db.connection().execAndGet("PRAGMA busy_timeout").getInt(), store::database::kBusyTimeoutMs);
}

TEST(StoreDatabase, TransactionCommitsOrRollsBack) {
  Store s;
  store::database& db = s.db;
  {
    store::transaction t(db.begin());
    hxwpa31_event e = Event();
    db.persist(e);
  }  // no commit
  EXPECT_EQ(Count(), 0);
  {
    store::transaction t(db.begin());
    hxwpa31_event e = Event();
    db.persist(e);
    t.rollback();
    EXPECT_THROW(t.commit(), store::transaction_already_finalized);
  }
  EXPECT_EQ(Count(), 0);
  {
    store::transaction t(db.begin());
    hxwpa31_event e = Event();
    db.persist(e);
    t.commit();
    // Committed, it is no longer current, and stays finalised.
    EXPECT_FALSE(store::transaction::has_current());
    EXPECT_THROW(t.commit(), store::transaction_already_finalized);
    EXPECT_THROW(t.rollback(), store::transaction_already_finalized);
  }
  EXPECT_EQ(Count(), 1);
}

// A reader elsewhere in the process is told of each commit once it is done
// (the row is there for another connection), and of nothing else.
TEST(StoreDatabase, EveryCommitIsReportedOnceItIsDoneAndNothingElseIs) {
  Store s;
  std::vector<std::string> reports;
  std::vector<long long> rows_seen;
  store::database::set_commit_report([&](const std::string& name) {
    reports.push_back(name);
    rows_seen.push_back(Count());
  });
  SaveOne(s.db);
  {
    store::transaction t(s.db.begin());
    hxwpa31_event e = Event();
    s.db.persist(e);
    t.rollback();
  }
  {
    store::transaction t(s.db.begin());
    hxwpa31_event e = Event();
    s.db.persist(e);
  }  // no commit
  SqlFile reader;
  {
    store::transaction t(s.db.begin());
    hxwpa31_event e = Event();
    s.db.persist(e);
    s.db.connection().setBusyTimeout(10);
    reader.Exec("BEGIN; SELECT count(*) FROM hxwpa31_event");
    EXPECT_THROW(t.commit(), store::database_exception);
    reader.Exec("COMMIT");
  }
  SaveOne(s.db);
  store::database::set_commit_report(nullptr);
  SaveOne(s.db);
  EXPECT_EQ(reports, (std::vector<std::string>{"QelDevice.db", "QelDevice.db"}));
  EXPECT_EQ(rows_seen, (std::vector<long long>{1, 2}));
}

TEST(StoreDatabase, OneCurrentTransactionPerThread) {
  Store s;
  store::database& db = s.db;
  store::database other("QelDevice.db");
  EXPECT_FALSE(store::transaction::has_current());
  EXPECT_THROW(store::transaction::current(), store::not_in_transaction);
  EXPECT_THROW(db.connection(), store::not_in_transaction);
  EXPECT_THROW(db.execute("SELECT 1"), store::not_in_transaction);
  hxwpa31_event e = Event();
  EXPECT_THROW(db.persist(e), store::not_in_transaction);
  {
    store::transaction t(db.begin());
    EXPECT_EQ(&store::transaction::current(), &t);
    EXPECT_EQ(&t.db(), &db);
    // Same database (would deadlock on its connection if not refused) and
    // another one.
    EXPECT_THROW(db.begin(), store::already_in_transaction);
    EXPECT_THROW(other.begin(), store::already_in_transaction);
    // The current transaction is on `db`, not on `other`.
    EXPECT_THROW(other.connection(), store::not_in_transaction);
    t.commit();
  }
  // Nothing was left held by the refused attempts.
  for (store::database* d : {&db, &other}) {
    store::transaction t(d->begin());
    t.commit();
  }
}

TEST(StoreDatabase, FailedCommitRollsBackAndFreesTheConnection) {
  Store s;
  store::database& db = s.db;
  SqlFile reader;
  {
    store::transaction t(db.begin());
    hxwpa31_event e = Event();
    db.persist(e);
    // A reader's open read transaction keeps COMMIT from getting its
    // exclusive lock; shorten the wait so the test does not take 5 s.
    db.connection().setBusyTimeout(10);
    reader.Exec("BEGIN; SELECT count(*) FROM hxwpa31_event");
    EXPECT_THROW(t.commit(), store::database_exception);
    reader.Exec("COMMIT");
  }
  EXPECT_EQ(Count(), 0);
  store::transaction t(db.begin());
  t.commit();
}

// One database object used from several threads at once: each transaction
// gets the connection to itself, so none joins or breaks another.
TEST(StoreDatabase, ThreadsShareOneConnectionInTurn) {
  Store s;
  store::database& db = s.db;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        try {
          store::transaction t(db.begin());
          hxwpa31_event e = Event(std::to_string(i));
          db.persist(e);
          if (n % 5 == 4) continue;  // rolled back
          t.commit();
        } catch (const store::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(), kThreads * kEach * 4 / 5);
}

TEST(StoreSchemaCatalog, DefaultSqliteSchemaIsRegistered) {
  EXPECT_TRUE(store::schema_catalog::exists(store::id_sqlite, ""));
  EXPECT_FALSE(store::schema_catalog::exists(store::id_sqlite, "other"));
  Store s(false);
  store::transaction t(s.db.begin());
  EXPECT_THROW(store::schema_catalog::create_schema(s.db, "other"), store::unknown_schema);
}

TEST(StoreSchemaCatalog, CreatesAMissingTableWithTheExactText) {
  Store s(false);
  {
    store::transaction t(s.db.begin());
    store::schema_catalog::create_schema(s.db);
    t.commit();
  }
  // The text itself is checked with the other statement texts.
  SqlFile f;
  EXPECT_EQ(f.Scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name='hxwpa31_event'"),
            std::string(traits::create_statement));
  SaveOne(s.db);
  EXPECT_EQ(Count(), 1);
}

TEST(StoreSchemaCatalog, CreatingOverAnExistingTableFailsAndKeepsItsRows) {
  Store s;
  store::database& db = s.db;
  SaveOne(db);
  {
    store::transaction t(db.begin());
    EXPECT_THROW(store::schema_catalog::create_schema(db), store::database_exception);
    // Even committing what is left drops nothing.
    t.commit();
  }
  EXPECT_EQ(Count(), 1);
}

TEST(StoreSchemaCatalog, DropRemovesTheTable) {
  Store s;
  store::database& db = s.db;
  store::transaction t(db.begin());
  store::schema_catalog::drop_schema(db);
  t.commit();
  EXPECT_FALSE(TableExists());
}

// The schema function's pass table, one call at a time.
TEST(StoreSchemaCatalog, SchemaFunctionPasses) {
  struct Case {
    bool drop;
    unsigned short pass;
    bool table_before;
    bool returns;
    bool table_after;
  };
  const Case cases[] = {
      {true, 1, true, true, true},     // asks for pass 2, touches nothing
      {true, 2, true, false, false},   // drops
      {true, 2, false, false, false},  // IF EXISTS: no table is no error
      {false, 1, false, false, true},  // creates
      {false, 2, true, false, true},  {true, 3, true, false, true}, {false, 3, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drop " << c.drop << " pass " << c.pass);
    Store s(c.table_before);
    store::transaction t(s.db.begin());
    EXPECT_EQ(traits::schema(s.db, c.pass, c.drop), c.returns);
    t.commit();
    EXPECT_EQ(TableExists(), c.table_after);
  }
}

}  // namespace
