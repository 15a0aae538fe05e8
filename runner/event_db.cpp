#include "runner/event_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "device_types/door/event_table.h"
#include "store/database_file.h"
#include "store/schema_catalog.h"

namespace qelhost {
namespace {

// The indexes in one transaction of their own, on a connection that is no
// device's (so it reports no journal mode). An index on a full table reads
// it once, at the start only.
void CreateIndexes(const std::string& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(file + ": " + sqlite3_errmsg(raw));
  sqlite3_busy_timeout(db.get(), 5000);
  std::string sql = "BEGIN;";
  for (const char* statement : kEventIndexStatements) sql += std::string(statement) + ";";
  sql += "COMMIT;";
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db.get());
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw std::runtime_error(file + ": " + error);
  }
}

}  // namespace

std::string EnsureEventDatabase(const std::string& file, const std::string& journal_mode, bool index_existing) {
  struct stat st;
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (!store::schema_catalog::exists(store::id_sqlite)) {
    return "no plug-in registered an event table schema; " + file + " left as it is";
  }
  bool created = false;
  bool indexed = false;
  try {
    if (!existed) {
      bool made = false;
      try {
        store::create_database_file(file, journal_mode, &made);
      } catch (...) {
        // A half-made file would count as the owner's choice at the next
        // start; but one that appeared between the look and the making is
        // someone else's, and is never deleted.
        if (made) ::unlink(file.c_str());
        throw;
      }
    }
    created = store::ensure_tables(file);
    indexed = created || index_existing;
    if (indexed) CreateIndexes(file);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("event database ") + e.what());
  }
  const std::string indexes = indexed ? ", indexes ready" : "";
  if (!created) return "event database " + file + " is ready (its table exists" + indexes + ")";
  return (existed ? "event database " + file + ": table created" : "event database " + file + " created") + indexes;
}

}  // namespace qelhost
