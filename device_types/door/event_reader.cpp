#include "device_types/door/event_reader.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qelhost {
namespace {

constexpr int kBusyTimeoutMs = 2000;

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column)) : std::string();
}

// The statement for `filter`; its parameters are bound by name.
std::string SelectText(const EventFilter& filter) {
  std::string where;
  auto add = [&where](const char* condition) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
  };
  if (filter.data_id) add("data_id = :data_id");
  if (!filter.since.empty()) add("EventTime >= :since");
  // A stored fraction of a second still belongs to its second.
  if (!filter.until.empty()) add("substr(EventTime, 1, 19) <= :until");
  const std::string forward = filter.by_time ? "EventTime, id" : "id";
  const std::string backward = filter.by_time ? "EventTime DESC, id DESC" : "id DESC";
  const std::string select =
      "SELECT id, data_id, EventTime, ReaderChannel, EventType, CardNo, Reason FROM hxwpa31_event" + where;
  if (!filter.limit) return select + " ORDER BY " + forward;
  return "SELECT * FROM (" + select + " ORDER BY " + backward + " LIMIT :limit) ORDER BY " + forward;
}

void BindText(sqlite3_stmt* stmt, const char* name, const std::string& value) {
  const int index = sqlite3_bind_parameter_index(stmt, name);
  if (index > 0) sqlite3_bind_text(stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void BindInt(sqlite3_stmt* stmt, const char* name, long long value) {
  const int index = sqlite3_bind_parameter_index(stmt, name);
  if (index > 0) sqlite3_bind_int64(stmt, index, value);
}

// A database in WAL mode whose log is not there: no connection has it open
// (the last one to close removes the log). A read-only connection would
// create the log and its index beside it and leave them; read as immutable
// instead, which creates nothing. A writer that starts meanwhile writes into
// the new log, not into the file read here.
bool ClosedWalDatabase(const std::string& file) {
  char header[20] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  std::error_code ec;
  return std::string(header, 16) == std::string("SQLite format 3", 16) && header[18] == 2 &&
         !std::filesystem::exists(file + "-wal", ec);
}

// `file` as a URI file name: everything but the unreserved characters and
// the slashes percent-encoded.
std::string FileUri(const std::string& file, const char* query) {
  std::string uri = "file:";
  for (unsigned char c : file) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri + "?" + query;
}

}  // namespace

std::vector<EventRow> QueryEvents(const std::string& file, const EventFilter& filter) {
  sqlite3* raw = nullptr;
  const int opened = ClosedWalDatabase(file) ? sqlite3_open_v2(FileUri(file, "mode=ro&immutable=1").c_str(), &raw,
                                                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                                             : sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto fail = [&](const std::string& what) -> EventReadError {
    return EventReadError("event database " + file + ": " + what + ": " + (raw ? sqlite3_errmsg(raw) : "no memory"));
  };
  if (opened != SQLITE_OK) throw fail("cannot be opened");
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  sqlite3_stmt* stmt_raw = nullptr;
  // Fails for a file that is no database and for a missing table alike;
  // SQLite's message tells which.
  if (sqlite3_prepare_v2(raw, SelectText(filter).c_str(), -1, &stmt_raw, nullptr) != SQLITE_OK) {
    throw fail("cannot be read");
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
  if (filter.data_id) BindInt(stmt_raw, ":data_id", *filter.data_id);
  BindText(stmt_raw, ":since", filter.since);
  BindText(stmt_raw, ":until", filter.until);
  if (filter.limit) BindInt(stmt_raw, ":limit", *filter.limit);

  std::vector<EventRow> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt_raw)) == SQLITE_ROW) {
    EventRow row;
    row.id = sqlite3_column_int64(stmt_raw, 0);
    row.data_id = sqlite3_column_int64(stmt_raw, 1);
    row.time_null = sqlite3_column_type(stmt_raw, 2) == SQLITE_NULL;
    row.EventTime = Text(stmt_raw, 2);
    row.ReaderChannel = sqlite3_column_int64(stmt_raw, 3);
    row.EventType = sqlite3_column_int64(stmt_raw, 4);
    row.CardNo = Text(stmt_raw, 5);
    row.Reason = Text(stmt_raw, 6);
    rows.push_back(row);
  }
  if (step != SQLITE_DONE) throw fail("reading stopped");
  return rows;
}

std::vector<EventRow> ReadEvents(const std::string& file) {
  try {
    return QueryEvents(file, EventFilter());
  } catch (const EventReadError&) {
    return {};
  }
}

}  // namespace qelhost
