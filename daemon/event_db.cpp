#include "daemon/event_db.h"

#include <sys/stat.h>

#include <stdexcept>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"

namespace qelhost {

std::string EnsureEventDatabase(const std::string& file) {
  struct stat st;
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (!store::schema_catalog::exists(store::id_sqlite)) {
    return "no plug-in registered an event table schema; " + file + " left as it is";
  }
  try {
    store::database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    store::transaction t(db.begin());
    try {
      store::schema_catalog::create_schema(db);
    } catch (const store::database_exception& e) {
      // The catalog creates and never drops: an existing table makes it fail,
      // and the rollback leaves the file exactly as it was.
      if (e.message().find("already exists") != std::string::npos) {
        return "event database " + file + " is ready (its table exists)";
      }
      throw;
    }
    t.commit();
  } catch (const store::exception& e) {
    throw std::runtime_error("event database " + file + ": " + e.what());
  }
  return existed ? "event database " + file + ": table created" : "event database " + file + " created";
}

}  // namespace qelhost
