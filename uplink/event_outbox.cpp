/*
 * Reads stored events from a SQLite file over a read-only connection that an EventOutbox object
 * owns. The two queries run over and over, the batch read and the change check, are prepared once
 * and reset after each use; the others are prepared and finalized within their call. SQLite
 * failures are turned into exceptions that name the file. The connection is opened without
 * SQLite's own mutex, so only one thread at a time may use an object.
 */
#include "uplink/event_outbox.h"

#include <sqlite3.h>

#include <stdexcept>

namespace uplink {
namespace {

StoredEvent Row(sqlite3_stmt* s) {
  StoredEvent row;
  qelhost::ReadStoredEvent(s, row);
  return row;
}

// Resets the statement however the caller leaves.
struct Reset {
  sqlite3_stmt* s;
  // A statement left mid-way would keep its read transaction open, so this also has to run when a
  // step fails and Check throws.
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

EventOutbox::EventOutbox(const std::string& path) : path_(path) {
  // Read-only and never created: the runner owns the file.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null when it cannot allocate it; otherwise even a failed open
    // leaves one that must be closed.
    const std::string error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error(path + ": cannot be opened to read events: " + error);
  }
  // A writer's commit holds the file only briefly; wait for it.
  sqlite3_busy_timeout(db_, 2000);
  try {
    after_ = Prepare(qelhost::event_sql::After().c_str());
    version_ = Prepare("PRAGMA data_version");
  } catch (...) {
    // The destructor does not run when a constructor throws. If the first Prepare failed, after_
    // is still null, which finalize accepts.
    sqlite3_finalize(after_);
    sqlite3_close(db_);
    throw;
  }
}

EventOutbox::~EventOutbox() {
  sqlite3_finalize(after_);
  sqlite3_finalize(version_);
  sqlite3_close(db_);
}

void EventOutbox::Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
  }
}

sqlite3_stmt* EventOutbox::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), "cannot read the event table");
  return s;
}

bool EventOutbox::Changed() {
  Reset reset{version_};
  int rc = sqlite3_step(version_);
  Check(rc, "cannot read its data version");
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(version_, 0) : 0;
  // With 5 remembered, reading 5 gives false and 6 gives true.
  const bool changed = !data_version_ || *data_version_ != version;
  data_version_ = version;
  return changed;
}

std::vector<StoredEvent> EventOutbox::After(std::int64_t after, int limit) {
  Reset reset{after_};
  sqlite3_bind_int64(after_, 1, after);
  sqlite3_bind_int(after_, 2, limit);
  std::vector<StoredEvent> rows;
  int rc;
  while ((rc = sqlite3_step(after_)) == SQLITE_ROW) rows.push_back(Row(after_));
  // An error ends the loop just as the last row does; throwing here keeps a partial batch from
  // passing for a complete one.
  Check(rc, "cannot read events");
  return rows;
}

std::map<unsigned int, std::int64_t> EventOutbox::CountAfter(std::int64_t after) {
  sqlite3_stmt* s = Prepare(qelhost::event_sql::kCountAfterPerDoor);
  sqlite3_bind_int64(s, 1, after);
  std::map<unsigned int, std::int64_t> counts;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    counts[static_cast<unsigned int>(sqlite3_column_int64(s, 0))] = sqlite3_column_int64(s, 1);
  }
  // Finalized before Check, which may throw and would leak the statement.
  sqlite3_finalize(s);
  Check(rc, "cannot count events");
  return counts;
}

std::map<unsigned int, StoredEvent> EventOutbox::NewestPerDoor() {
  sqlite3_stmt* s = Prepare(qelhost::event_sql::NewestPerDoor().c_str());
  std::map<unsigned int, StoredEvent> newest;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoredEvent row = Row(s);
    newest[static_cast<unsigned int>(row.data_id)] = row;
  }
  sqlite3_finalize(s);
  Check(rc, "cannot read the newest events");
  return newest;
}

std::int64_t EventOutbox::MaxId() {
  sqlite3_stmt* s = Prepare(qelhost::event_sql::kMaxId);
  const int rc = sqlite3_step(s);
  // SQLite reads a NULL column as 0, so a NULL result and no row both give 0.
  const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  Check(rc, "cannot read the newest id");
  return id;
}

}  // namespace uplink
