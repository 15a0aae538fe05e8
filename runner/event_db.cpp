#include "runner/event_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "store/database.h"
#include "store/database_file.h"
#include "store/schema_catalog.h"

namespace qelhost {

std::string EnsureEventDatabase(const std::string& file, const std::string& journal_mode) {
  struct stat st;
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (!store::schema_catalog::exists(store::id_sqlite)) {
    return "no plug-in registered an event table schema; " + file + " left as it is";
  }
  try {
    if (!existed) {
      try {
        store::create_database_file(file, journal_mode);
      } catch (...) {
        ::unlink(file.c_str());  // a half-made file would count as the owner's choice at the next start
        throw;
      }
    }
    if (!store::ensure_tables(file)) return "event database " + file + " is ready (its table exists)";
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("event database ") + e.what());
  }
  return existed ? "event database " + file + ": table created" : "event database " + file + " created";
}

}  // namespace qelhost
