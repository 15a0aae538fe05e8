#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace store {

// Keeps one connection's journal within the room its file system has, and
// SQLite away from a -shm file it cannot safely map.
//
// A WAL grows until its automatic checkpoint, by default 1000 pages: on a
// small file system that fills the disk first, and a checkpoint then needs
// room for the pages it copies into the file, so nothing moves any more.
// Here the checkpoint comes at an eighth of the free room, the WAL is cut
// back to that size after each, a save that found the disk full is followed
// by a checkpoint that empties the WAL, and with too little room the file
// goes over to the rollback journal in truncate mode, which needs the room
// of one transaction only; it goes back to WAL as soon as there is room
// again. The fallback is this object's to undo: it is remembered over the
// connections it sees, and over a restart by a marker file beside the
// database (kFallbackMarkerSuffix), since the file itself cannot tell a
// fallback from an owner who chose a rollback journal, which is kept.
//
// SQLite maps the -shm file that WAL readers and writers share: an access
// to a page of it that became immutable, or that was cut off by a
// truncation, kills the process with SIGBUS. A -shm that cannot be written
// is never mapped (the file goes over to truncate mode, reading the WAL into
// private memory under an exclusive lock), and one that changed under an
// open connection is mended or left before the connection touches it again.
class journal_room {
 public:
  // Free bytes under these turn WAL into truncate mode; back at twice as
  // many. A save of one event needs a few pages.
  static constexpr std::uint64_t kRollbackBelowBytes = 256 * 1024;
  static constexpr std::uint64_t kWalFromBytes = 2 * kRollbackBelowBytes;
  // The WAL's checkpoint comes at this share of the free room, within SQLite's default.
  static constexpr std::uint64_t kWalShareOfFree = 8;
  static constexpr int kMaxAutocheckpointPages = 1000;
  // Beside the database while it is out of WAL for want of room or of a
  // writable -shm; gone once it is back.
  static constexpr const char* kFallbackMarkerSuffix = "-wal-wanted";

  // Receives each change of mode and each mended -shm, once.
  using reporter = void (*)(const std::string& line);

  // `path`: the database file; `name`: how reports name it.
  journal_room(std::string path, std::string name, reporter report);

  // On each new connection, before anything else touches the file: when
  // the -shm cannot be written, takes the file out of WAL without mapping it.
  // Throws store::database_exception saying why when it cannot.
  void open(sqlite3* c);
  // Before each transaction: fits the checkpoint and the journal mode to the
  // room there is now. Never throws; a mode that cannot change now is tried
  // again next time.
  void fit(sqlite3* c);
  // After a statement found the disk full: empties the WAL into the file
  // where it can, then fits the mode.
  void after_full(sqlite3* c);
  // Whether the open connection must be given up before it touches the
  // -shm again (and why); a truncated one is first put back to its size.
  std::string shm_gone_wrong();
  // Notes the -shm as the connection leaves it, between transactions.
  void note_shm();

  const std::string& mode() const { return mode_; }

 private:
  std::string query(sqlite3* c, const std::string& sql) const;
  void switch_mode(sqlite3* c, const char* to, const std::string& why);
  // Puts the marker of a fallback there or takes it away.
  void mark_fallback(bool fell_back) const;
  bool marked_fallback() const;

  std::string path_;
  std::string name_;
  reporter report_;
  std::string mode_;        // the connection's journal mode, lower case
  bool fell_back_ = false;  // this object took the file out of WAL
  int page_size_ = 4096;
  int autocheckpoint_ = -1;  // as last set
  std::uint64_t shm_ino_ = 0;
  std::uint64_t shm_size_ = 0;
};

// Why SQLite must not map the -shm file beside `path`: it cannot be written
// (immutable, read-only mode, a read-only mount) or is no plain file. Empty
// when it is fine or not there.
std::string shm_unsafe(const std::string& path);

// Free bytes for this process on the file system of `path`'s folder; -1
// when that cannot be told.
long long free_room(const std::string& path);

}  // namespace store
