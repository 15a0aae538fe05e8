/*
 * Copies the event table into memory in one pass over a read-only connection that lives for a
 * single call. A failed open or prepare yields an empty vector, and a step that ends early keeps
 * the rows read so far.
 */
#include "daemon/event_reader.h"

#include <sqlite3.h>

namespace qelhost {
namespace {

constexpr int kBusyTimeoutMs = 2000;

// The explicit length keeps text with an embedded zero byte whole.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column)) : std::string();
}

}  // namespace

std::vector<EventRow> ReadEvents(const std::string& file) {
  std::vector<EventRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it still needs closing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, data_id, EventTime, ReaderChannel, EventType, CardNo, Reason "
                         "FROM hxwpa31_event ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      EventRow row;
      row.id = sqlite3_column_int64(stmt, 0);
      row.data_id = sqlite3_column_int64(stmt, 1);
      // Asked before Text, which turns NULL into an empty string.
      row.time_null = sqlite3_column_type(stmt, 2) == SQLITE_NULL;
      row.EventTime = Text(stmt, 2);
      row.ReaderChannel = sqlite3_column_int64(stmt, 3);
      row.EventType = sqlite3_column_int64(stmt, 4);
      row.CardNo = Text(stmt, 5);
      row.Reason = Text(stmt, 6);
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace qelhost
