#include "store/database.h"

#include <SQLiteCpp/Database.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "store/database_file.h"
#include "store/exceptions.h"
#include "store/sqlite_error.h"
#include "store/transaction.h"

namespace store {
namespace {

// A file made again while other connections may still hold the lost one
// uses the rollback journal: WAL's side files are found by name, so the new
// file would share its -wal and -shm with the lost file's connections, and
// the last of those deletes them by name when it closes.
constexpr char kRecreatedJournalMode[] = "delete";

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
    follow_path_locked();
    SQLite::Database& c = open_locked();
    room_->fit(c.getHandle());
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
    if (path_.empty() && !name_.empty() && name_[0] != '/' && name_ != ":memory:") {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) path_ = std::string(cwd) + "/" + name_;
    }
    if (!lost_.empty()) recover_lost_file_locked();
    auto c = std::make_unique<SQLite::Database>(path(), flags_, kBusyTimeoutMs, vfs_);
    if (!room_) room_ = std::make_unique<journal_room>(path(), name_, &report);
    // First of all: it may keep SQLite from mapping the -shm.
    room_->open(c->getHandle());
    // A change of mode tries the lock once; what follows waits as usual.
    sqlite3_busy_timeout(c->getHandle(), kBusyTimeoutMs);
    if (foreign_keys_) c->exec("PRAGMA foreign_keys=ON");
    check_durability(*c);
    connection_ = std::move(c);
    record_identity();
  }
  return *connection_;
}

void database::record_identity() {
  struct stat st;
  have_identity_ = ::stat(path().c_str(), &st) == 0;
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
}

std::string database::file_change_on_path() const {
  if (!have_identity_) return "";
  struct stat st;
  if (::stat(path().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "was deleted";
    return "";  // it cannot be looked at; the connection may well be fine
  }
  if (static_cast<std::uint64_t>(st.st_dev) != dev_ || static_cast<std::uint64_t>(st.st_ino) != ino_) {
    return "was replaced by another file";
  }
  int moved = 0;
  if (sqlite3_file_control(connection_->getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
    return "was moved or deleted";
  }
  return "";
}

namespace {

std::uint64_t inode_of(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace

void database::record_side_files() {
  if (!have_identity_) return;
  wal_ino_ = inode_of(path() + "-wal");
  shm_ino_ = inode_of(path() + "-shm");
}

void database::remove_lost_side_files() {
  // Only the very files the lost connection used: a new file's own are
  // other inodes. The lost file's other connections keep theirs open.
  if (wal_ino_ != 0 && inode_of(path() + "-wal") == wal_ino_) ::unlink((path() + "-wal").c_str());
  if (shm_ino_ != 0 && inode_of(path() + "-shm") == shm_ino_) ::unlink((path() + "-shm").c_str());
  wal_ino_ = shm_ino_ = 0;
}

void database::close_without_checkpoint() {
  sqlite3_db_config(connection_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection_.reset();
}

void database::follow_path_locked() {
  if (!connection_) return;
  const std::string shm = room_->shm_gone_wrong();
  if (!shm.empty()) {
    // Before any statement: the next one could touch the mapping.
    report(name_ + ": " + shm + " while open; connection opened again");
    close_without_checkpoint();
    return;
  }
  std::string what = file_change_on_path();
  if (what.empty()) return;
  // Between transactions no statement of the connection lives: it may close.
  connection_.reset();
  have_identity_ = false;
  lost_ = std::move(what);
  lost_told_ = false;
}

void database::recover_lost_file_locked() {
  remove_lost_side_files();
  struct stat st;
  // lstat: a dangling link is not a gone file, and is refused below.
  const bool gone = ::lstat(path().c_str(), &st) != 0 && errno == ENOENT;
  std::string done;
  try {
    if (gone) {
      create_database_file(path(), kRecreatedJournalMode);
      done = "created again";
    } else {
      // Whoever can put a file here could read and edit every event saved
      // into it: only this process's own file is adopted.
      const std::string foreign = foreign_file(path(), 0640);
      if (!foreign.empty()) throw std::runtime_error(foreign);
    }
    const bool made = ensure_tables(path());
    if (!gone) done = "opened again";
    if (made) done += " with its tables";
  } catch (const std::exception& e) {
    const std::string text = name_ + " " + lost_ + " while open; " +
                             (gone ? "it cannot be created again: " : "the file now at its path cannot take events: ") +
                             e.what();
    if (!lost_told_) {
      lost_told_ = true;
      std::lock_guard<std::mutex> lock(change_mutex_);
      file_change_ = text;
    }
    throw database_exception(SQLITE_CANTOPEN, SQLITE_CANTOPEN, text);
  }
  std::lock_guard<std::mutex> lock(change_mutex_);
  file_change_ = name_ + " " + lost_ + " while open; " + done;
  lost_.clear();
}

std::string database::take_file_change() {
  std::lock_guard<std::mutex> lock(change_mutex_);
  std::string change;
  change.swap(file_change_);
  return change;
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
  if ((rc & 0xFF) == SQLITE_FULL) full_ = true;
}

bool database::writable_but_read_only() const {
  return (flags_ & SQLITE_OPEN_READWRITE) != 0 && sqlite3_db_readonly(connection_->getHandle(), "main") == 1;
}

void database::release(std::unique_lock<std::mutex>& lock) {
  // Only here, with no statement of the connection alive, may it be closed.
  if (connection_ && full_) room_->after_full(connection_->getHandle());
  if (connection_ && (reopen_ || writable_but_read_only())) connection_.reset();
  if (connection_) {
    record_side_files();
    room_->note_shm();
  }
  reopen_ = false;
  full_ = false;
  owner_ = std::thread::id();
  if (lock.owns_lock()) lock.unlock();
}

}  // namespace store
