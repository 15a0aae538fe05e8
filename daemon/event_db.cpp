#include "daemon/event_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"

namespace qelhost {
namespace {

// Creates `file` in `mode`. The mode cannot change inside a transaction, so
// it is set on a connection of its own before the tables are made. WAL is
// kept in the file itself; every connection then finds it there.
void CreateInJournalMode(const std::string& file, const std::string& mode) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("event database " + file + ": " + sqlite3_errmsg(raw));
  sqlite3_stmt* raw_stmt = nullptr;
  const std::string sql = "PRAGMA journal_mode=" + mode;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error("event database " + file + ": " + sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  const unsigned char* got = sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_text(stmt.get(), 0) : nullptr;
  const std::string now = got ? reinterpret_cast<const char*>(got) : sqlite3_errmsg(db.get());
  // SQLite answers with the mode in force, which stays the old one when it
  // cannot switch (a file system without shared memory, for WAL).
  if (now != mode)
    throw std::runtime_error("event database " + file + ": cannot use journal mode " + mode + ": " + now);
}

// The catalog's tables, then, when `indexes` says so (given whether the
// tables were made here), the indexes, each step in one transaction on one
// connection. An index on a full table reads it once, at the start only.
// True when the tables were made here.
bool CreateTables(const std::string& file, const std::function<bool(bool created)>& indexes) {
  try {
    store::database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    bool created = true;
    {
      store::transaction t(db.begin());
      try {
        store::schema_catalog::create_schema(db);
        t.commit();
      } catch (const store::database_exception& e) {
        // The catalog creates and never drops: an existing table makes it
        // fail, and the rollback leaves the file exactly as it was.
        if (e.message().find("already exists") == std::string::npos) throw;
        created = false;
      }
    }
    if (indexes(created)) {
      store::transaction t(db.begin());
      for (const char* statement : kEventIndexStatements) db.execute(statement);
      t.commit();
    }
    return created;
  } catch (const store::exception& e) {
    throw std::runtime_error("event database " + file + ": " + e.what());
  }
}

}  // namespace

const char* const kEventIndexStatements[3] = {
    "CREATE INDEX IF NOT EXISTS \"hxwpa31_event_EventTime_i\" ON \"hxwpa31_event\" (\"EventTime\")",
    "CREATE INDEX IF NOT EXISTS \"hxwpa31_event_data_id_EventTime_i\" ON \"hxwpa31_event\" (\"data_id\", "
    "\"EventTime\")",
    "CREATE INDEX IF NOT EXISTS \"hxwpa31_event_CardNo_i\" ON \"hxwpa31_event\" (\"CardNo\")",
};

std::string EnsureEventDatabase(const std::string& file, const std::string& journal_mode, bool index_existing) {
  struct stat st;
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (!store::schema_catalog::exists(store::id_sqlite)) {
    return "no plug-in registered an event table schema; " + file + " left as it is";
  }
  if (!existed) {
    try {
      CreateInJournalMode(file, journal_mode);
    } catch (...) {
      ::unlink(file.c_str());  // a half-made file would count as the owner's choice at the next start
      throw;
    }
  }
  bool indexed = false;
  const bool created = CreateTables(file, [&](bool made) { return indexed = made || index_existing; });
  const std::string indexes = indexed ? ", indexes ready" : "";
  if (!created) return "event database " + file + " is ready (its table exists" + indexes + ")";
  return (existed ? "event database " + file + ": table created" : "event database " + file + " created") + indexes;
}

}  // namespace qelhost
