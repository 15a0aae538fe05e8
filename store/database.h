#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "store/journal_room.h"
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
// The file's journal mode is its owner's choice, changed here only as below.
// Durability in WAL mode is a setting of each connection, though: a
// connection that finds a WAL file makes sure its synchronous level is at
// least FULL (one sync per commit, durable through power loss) before its
// first transaction. Each connection reports what it found once, at open.
//
// A connection keeps its journal within the room the file system has, and
// SQLite away from a -shm file it could not safely map (store::journal_room):
// a WAL file may go over to the rollback journal in truncate mode while room
// is short or its -shm cannot be written, and back when they are mended.
// Each such change is reported once, as the open line is.
//
// A connection follows its path. Before each transaction begins, the file at
// the path must still be the one the connection opened (same device and
// inode, and SQLite's own has-moved check), for a connection that keeps
// writing into a deleted or replaced file commits events nobody will ever
// read. When it is not, the connection is closed and the path opened again:
// a file that is gone is created again with the tables of the registered
// schema, as the host made it at start, and a file put in its place gets
// them when it lacks them. Until that works, begin() fails, so a caller that
// acknowledges only what it stored loses nothing. A relative name is taken
// from the working folder of the first open, so a folder removed and made
// again under the same name is found again.
class database {
 public:
  // Receives the one line a connection reports at open, e.g.
  // "QelDevice.db: journal mode wal, synchronous full".
  using open_report = std::function<void(const std::string& line)>;
  // Where every database object of the process reports; standard error
  // until set, nothing when set to an empty function. Set it before the
  // first connection opens.
  static void set_open_report(open_report report);
  // Told, on the committing thread, of every commit of any database object
  // of the process once it is done, with the database's name: a reader of
  // the file elsewhere in the process looks now rather than at its next
  // poll. It must be quick and never throw. Nothing until set; may be set and
  // cleared while transactions run.
  using commit_report = std::function<void(const std::string& name)>;
  static void set_commit_report(commit_report report);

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

  // What begin() last found had happened to the file at the path, and what
  // it did about it, e.g. "QelDevice.db was deleted while open; created
  // again with its tables"; empty when nothing happened since the last call.
  // Each change is told once.
  std::string take_file_change();

 private:
  friend class transaction_impl;
  // The path the connection opens: the name, made absolute at the first open.
  const std::string& path() const { return path_.empty() ? name_ : path_; }
  // Needs connection_mutex_ held: closes a connection whose file left the
  // path, noting what happened in lost_, or whose -shm went wrong.
  void follow_path_locked();
  // Closes the connection without the checkpoint SQLite makes on closing
  // the file's last one, which writes into the -shm's mapping.
  void close_without_checkpoint();
  // What happened to the connection's file on the path; empty when it is
  // still there.
  std::string file_change_on_path() const;
  // Needs connection_mutex_ held: makes the path hold a file that can take
  // the registered tables again, or throws database_exception saying why not.
  void recover_lost_file_locked();
  void record_identity();
  // Needs connection_mutex_ held: notes the inodes of the WAL side files the
  // connection uses, so that once its file is lost they can be told from a
  // new file's.
  void record_side_files();
  // Removes the lost file's own side files still on the path: a file put in
  // its place would otherwise read the lost file's WAL as its own.
  void remove_lost_side_files();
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
  std::unique_ptr<journal_room> room_;  // over every connection, from the first open
  // Set by note_failure when a statement found the disk full.
  bool full_ = false;
  // Set by note_failure when the connection is to be opened afresh.
  bool reopen_ = false;
  std::string reported_;  // the last line check_durability reported
  std::string path_;
  // Device and inode of the connection's file when it opened.
  bool have_identity_ = false;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  // Inodes of "-wal" and "-shm" beside the file as last seen (0: none).
  std::uint64_t wal_ino_ = 0;
  std::uint64_t shm_ino_ = 0;
  // What happened to the file the last connection had open; empty while the
  // path holds a usable file.
  std::string lost_;
  bool lost_told_ = false;  // the failure to recover was told once
  std::mutex change_mutex_;
  std::string file_change_;  // for take_file_change(), under change_mutex_
};

}  // namespace store
