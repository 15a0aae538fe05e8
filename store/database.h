#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "store/object_traits.h"

namespace SQLite {
class Database;
}

namespace store {

class transaction_impl;

enum database_id { id_sqlite };

// One SQLite database file, reached through one connection.
//
// The connection opens on first use, and again on the next use after a failed
// open, so a database object made before its file exists works once the file
// is there. Without SQLITE_OPEN_CREATE in `flags` a missing file is reported,
// never created. A connection asked to read and write that SQLite could open
// for reading only (it falls back to that silently when the file is not
// writable), or that reported SQLITE_READONLY, is closed when its transaction
// ends and opened afresh by the next begin(), so writes work again as soon as
// the file does.
//
// The connection serves one transaction at a time: begin() takes the object's
// mutex and the transaction keeps it until it commits or rolls back. A SQLite
// connection has a single transaction state, so a second thread's statements
// on the same connection would either fail ("cannot start a transaction
// within a transaction") or silently join the first thread's transaction and
// be committed or rolled back with it. A door device saves from the poll
// thread and from its reply handling, possibly on two daemon threads, so the
// second save waits for the first instead.
//
// The file's journal mode is its owner's choice and is never changed here.
// Durability in WAL mode is a setting of each connection, though: a
// connection that finds a WAL file makes sure its synchronous level is at
// least FULL (one sync per commit, durable through power loss) before its
// first transaction. Each connection reports what it found once, at open.
class database {
 public:
  // Receives the one line a connection reports at open, e.g.
  // "QelDevice.db: journal mode wal, synchronous full".
  using open_report = std::function<void(const std::string& line)>;
  // Where every database object of the process reports; standard error
  // until set, nothing when set to an empty function. Set it before the
  // first connection opens.
  static void set_open_report(open_report report);

  // How long a statement waits for another connection's lock before SQLite
  // reports the database busy. Several devices write the same file from
  // several threads, so a save must wait its turn rather than fail.
  static constexpr int kBusyTimeoutMs = 5000;

  database(const std::string& name, int flags = SQLITE_OPEN_READWRITE, bool foreign_keys = true,
           const std::string& vfs = "");
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  const std::string& name() const { return name_; }
  database_id id() const { return id_sqlite; }

  // Starts a transaction with plain BEGIN; hand the result to a
  // store::transaction, which makes it current on this thread. Throws
  // store::already_in_transaction when this thread already has one, and
  // store::database_exception when the file cannot be opened. Its statements
  // wait up to kBusyTimeoutMs for another connection's lock.
  transaction_impl* begin();
  // The same, waiting at most `busy_timeout_ms` for a lock (0 or less: not at
  // all, a lock held elsewhere fails at once), so that a caller retrying a
  // save can keep all its attempts within one time limit.
  transaction_impl* begin(int busy_timeout_ms);

  // Runs SQL text without results; needs a current transaction on this
  // database.
  void execute(const std::string& sql);

  // Inserts `object`; needs a current transaction on this database.
  template <typename T>
  typename object_traits<T>::id_type persist(T& object) {
    return object_traits<T>::persist(*this, object);
  }

  // The open connection, for mappings running inside a current transaction
  // on this database. Throws store::not_in_transaction otherwise. Statements
  // made on it must be destroyed before the call that made them returns: a
  // connection closed while one of its statements lives aborts the process.
  SQLite::Database& connection();

 private:
  friend class transaction_impl;
  // Needs connection_mutex_ held by the caller.
  SQLite::Database& open_locked();
  // Reads the journal mode and synchronous level of a new connection,
  // raises the level of a WAL connection to FULL, and reports both.
  void check_durability(SQLite::Database& c);
  // Gives up the connection at the end of a transaction, closing it when it
  // cannot write (see above).
  void release(std::unique_lock<std::mutex>& lock);
  // Notes the (extended) result code of a failed statement or transaction;
  // needs connection_mutex_ held.
  void note_failure(int rc);
  bool writable_but_read_only() const;

  std::string name_;
  int flags_;
  bool foreign_keys_;
  std::string vfs_;
  // Held by the running transaction: one connection serves one transaction
  // at a time.
  std::mutex connection_mutex_;
  // The thread holding connection_mutex_, so that a nested begin() on that
  // thread fails instead of deadlocking on the mutex.
  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<SQLite::Database> connection_;
  // Set by note_failure when the connection is to be opened afresh.
  bool reopen_ = false;
  std::string reported_;  // the last line check_durability reported
};

}  // namespace store
