/*
 * Creates the event table through plain SQLite calls and turns any failure into an exception.
 */
#include "tests/support/event_database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "tests/support/event_table_text.h"

void CreateEventDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle that must be closed; closing null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path);
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, kEventTableCreateText, nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot create the event table: " + message);
}
