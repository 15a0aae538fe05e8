#include "store/database.h"

#include <SQLiteCpp/Database.h>

#include <iostream>

#include "store/exceptions.h"
#include "store/sqlite_error.h"
#include "store/transaction.h"

namespace store {
namespace {

// SQLite's synchronous levels, by their PRAGMA values.
constexpr int kSynchronousFull = 2;

std::string synchronous_name(int level) {
  switch (level) {
    case 0:
      return "off";
    case 1:
      return "normal";
    case 2:
      return "full";
    case 3:
      return "extra";
    default:
      return std::to_string(level);
  }
}

std::mutex& report_mutex() {
  static std::mutex m;
  return m;
}

database::open_report& report_sink() {
  static database::open_report sink = [](const std::string& line) { std::clog << line << std::endl; };
  return sink;
}

void report(const std::string& line) {
  std::lock_guard<std::mutex> lock(report_mutex());
  if (report_sink()) report_sink()(line);
}

}  // namespace

void database::set_open_report(open_report sink) {
  std::lock_guard<std::mutex> lock(report_mutex());
  report_sink() = std::move(sink);
}

database::database(const std::string& name, int flags, bool foreign_keys, const std::string& vfs)
    : name_(name), flags_(flags), foreign_keys_(foreign_keys), vfs_(vfs) {}

database::~database() = default;

transaction_impl* database::begin() { return begin(kBusyTimeoutMs); }

transaction_impl* database::begin(int busy_timeout_ms) {
  if (transaction::has_current() || owner_.load() == std::this_thread::get_id()) throw already_in_transaction();
  std::unique_lock<std::mutex> lock(connection_mutex_);
  owner_ = std::this_thread::get_id();
  try {
    // Plain (deferred) BEGIN: the first statement of a save is its INSERT,
    // which takes the write lock itself and, having read nothing before,
    // waits in the busy handler for another connection's lock.
    SQLite::Database& c = open_locked();
    // Zero turns SQLite's busy handler off: a held lock fails at once.
    sqlite3_busy_timeout(c.getHandle(), busy_timeout_ms > 0 ? busy_timeout_ms : 0);
    c.exec("BEGIN");
  } catch (const SQLite::Exception& e) {
    note_failure(e.getExtendedErrorCode());
    release(lock);
    throw from_sqlite(e);
  } catch (...) {
    release(lock);
    throw;
  }
  std::unique_ptr<transaction_impl> impl(new transaction_impl(*this));
  impl->lock_ = std::move(lock);
  return impl.release();
}

void database::execute(const std::string& sql) {
  SQLite::Database& c = connection();
  try {
    c.exec(sql);
  } catch (const SQLite::Exception& e) {
    note_failure(e.getExtendedErrorCode());
    throw from_sqlite(e);
  }
}

SQLite::Database& database::connection() {
  if (!transaction::has_current() || &transaction::current().db() != this || !connection_) {
    throw not_in_transaction();
  }
  return *connection_;
}

SQLite::Database& database::open_locked() {
  if (!connection_) {
    // A failed open leaves connection_ empty, so the next begin() tries
    // again: the file may have appeared since.
    auto c = std::make_unique<SQLite::Database>(name_, flags_, kBusyTimeoutMs, vfs_);
    if (foreign_keys_) c->exec("PRAGMA foreign_keys=ON");
    check_durability(*c);
    connection_ = std::move(c);
  }
  return *connection_;
}

void database::check_durability(SQLite::Database& c) {
  const std::string mode = c.execAndGet("PRAGMA journal_mode").getString();
  const int level = c.execAndGet("PRAGMA synchronous").getInt();
  std::string line = name_ + ": journal mode " + mode + ", synchronous ";
  if (mode == "wal" && level < kSynchronousFull) {
    // Below FULL a WAL commit is not synced: a power loss may take the
    // last events with it.
    c.exec("PRAGMA synchronous=FULL");
    line += "full (raised from " + synchronous_name(level) + ")";
  } else {
    line += synchronous_name(level);
  }
  // A connection reopened after a read-only spell finds the same: said once.
  if (line == reported_) return;
  reported_ = line;
  report(line);
}

void database::note_failure(int rc) {
  if ((rc & 0xFF) == SQLITE_READONLY) reopen_ = true;
}

bool database::writable_but_read_only() const {
  return (flags_ & SQLITE_OPEN_READWRITE) != 0 && sqlite3_db_readonly(connection_->getHandle(), "main") == 1;
}

void database::release(std::unique_lock<std::mutex>& lock) {
  // Only here, with no statement of the connection alive, may it be closed.
  if (connection_ && (reopen_ || writable_but_read_only())) connection_.reset();
  reopen_ = false;
  owner_ = std::thread::id();
  if (lock.owns_lock()) lock.unlock();
}

}  // namespace store
