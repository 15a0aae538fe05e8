#include "store/journal_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "store/exceptions.h"

namespace store {
namespace {

std::string kib(long long bytes) { return std::to_string(bytes / 1024) + " KiB"; }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

long long free_room(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(folder_of(path).c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

std::string shm_unsafe(const std::string& path) {
  const std::string shm = path + "-shm";
  struct stat st;
  if (::lstat(shm.c_str(), &st) != 0) return "";
  if (!S_ISREG(st.st_mode)) return shm + " is not a plain file";
  // The flags first, as the access check would only say "Operation not
  // permitted", and root passes it for an append-only file that SQLite's
  // writes into its mapping would not. statx tells without opening it: closing any
  // descriptor of the file drops every lock this process holds on it,
  // SQLite's too, and another process would then take the -shm for unused
  // and truncate it under our mapping.
  struct statx sx;
  if (::statx(AT_FDCWD, shm.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0) {
    const std::uint64_t flags = sx.stx_attributes & sx.stx_attributes_mask;
    if ((flags & STATX_ATTR_IMMUTABLE) != 0) return shm + " cannot be written: it is marked immutable";
    if ((flags & STATX_ATTR_APPEND) != 0) return shm + " cannot be written: it is marked append-only";
  }
  // The effective user's rights: access() alone would ask for the real one.
  if (::faccessat(AT_FDCWD, shm.c_str(), W_OK, AT_EACCESS) != 0) {
    return shm + " cannot be written: " + std::strerror(errno);
  }
  return "";
}

journal_room::journal_room(std::string path, std::string name, reporter report)
    : path_(std::move(path)), name_(std::move(name)), report_(report) {}

std::string journal_room::query(sqlite3* c, const std::string& sql) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw database_exception(sqlite3_errcode(c), sqlite3_extended_errcode(c), sqlite3_errmsg(c));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  if (rc != SQLITE_DONE) {
    throw database_exception(sqlite3_errcode(c), sqlite3_extended_errcode(c), sqlite3_errmsg(c));
  }
  return "";
}

void journal_room::open(sqlite3* c) {
  // Not mapped, ever, whatever the main file meets either.
  query(c, "PRAGMA mmap_size=0");
  const std::string unsafe = shm_unsafe(path_);
  if (!unsafe.empty()) {
    // In exclusive locking mode SQLite keeps the WAL's index in private
    // memory and never opens the -shm: so the WAL can be read and emptied
    // into the file, which then needs no -shm at all.
    try {
      query(c, "PRAGMA locking_mode=EXCLUSIVE");
      if (query(c, "PRAGMA journal_mode") == "wal") {
        const std::string now = query(c, "PRAGMA journal_mode=TRUNCATE");
        if (now != "truncate") throw database_exception(SQLITE_BUSY, SQLITE_BUSY, "journal mode stays " + now);
        fell_back_ = true;
        mark_fallback(true);
        report_(name_ + ": " + unsafe + "; journal mode truncate instead of wal until it can be written");
      }
      query(c, "PRAGMA locking_mode=NORMAL");
      query(c, "PRAGMA schema_version");  // gives up the exclusive lock
    } catch (const database_exception& e) {
      throw database_exception(
          SQLITE_CANTOPEN, SQLITE_CANTOPEN,
          name_ + ": " + unsafe +
              ", and the file cannot leave WAL mode while another connection has it open: " + e.what());
    }
  }
  page_size_ = std::max(512, std::atoi(query(c, "PRAGMA page_size").c_str()));
  mode_ = query(c, "PRAGMA journal_mode");
  // A fallback of an earlier run is taken up where it was left.
  if (!fell_back_ && mode_ != "wal" && marked_fallback()) fell_back_ = true;
  // A rollback mode is a connection's own: the fallback is set again on
  // each, so that fit() knows the file is to go back to WAL.
  if (fell_back_ && mode_ != "wal") mode_ = query(c, "PRAGMA journal_mode=TRUNCATE");
  fell_back_ = fell_back_ && mode_ != "wal";
  if (!fell_back_ && mode_ == "wal") mark_fallback(false);
  autocheckpoint_ = -1;
  shm_ino_ = shm_size_ = 0;
  fit(c);
}

void journal_room::mark_fallback(bool fell_back) const {
  const std::string marker = path_ + kFallbackMarkerSuffix;
  if (!fell_back) {
    ::unlink(marker.c_str());
    return;
  }
  // Empty: only its being there counts. Never through a link; one there
  // already is left as it is. Without it the next start keeps the
  // rollback journal, which stores every event all the same.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd >= 0) ::close(fd);
}

bool journal_room::marked_fallback() const {
  struct stat st;
  return ::lstat((path_ + kFallbackMarkerSuffix).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void journal_room::switch_mode(sqlite3* c, const char* to, const std::string& why) {
  // Either way the mode needs the file to itself for a moment: a busy file
  // is tried again at the next transaction rather than waited for.
  sqlite3_busy_timeout(c, 0);
  std::string now;
  try {
    now = query(c, std::string("PRAGMA journal_mode=") + to);
  } catch (const database_exception&) {
    return;
  }
  if (now != to) return;
  mode_ = now;
  fell_back_ = mode_ != "wal";
  mark_fallback(fell_back_);
  autocheckpoint_ = -1;
  // WAL commits are durable only when synced: as every connection of the
  // store keeps them.
  if (mode_ == "wal") query(c, "PRAGMA synchronous=FULL");
  report_(name_ + ": journal mode " + mode_ + ", " + why);
}

void journal_room::fit(sqlite3* c) {
  const long long free = free_room(path_);
  if (free < 0) return;
  try {
    if (mode_ == "wal" && free < static_cast<long long>(kRollbackBelowBytes)) {
      switch_mode(c, "truncate", "instead of wal while only " + kib(free) + " are free on its file system");
    } else if (fell_back_ && free >= static_cast<long long>(kWalFromBytes) && shm_unsafe(path_).empty()) {
      switch_mode(c, "wal", "again: " + kib(free) + " free on its file system");
    }
    if (mode_ != "wal") return;
    const long long share = free / static_cast<long long>(kWalShareOfFree) / page_size_;
    const int pages = static_cast<int>(std::clamp<long long>(share, 1, kMaxAutocheckpointPages));
    if (pages == autocheckpoint_) return;
    query(c, "PRAGMA wal_autocheckpoint=" + std::to_string(pages));
    // After each checkpoint that restarts the WAL, its file is cut back.
    query(c, "PRAGMA journal_size_limit=" + std::to_string(static_cast<long long>(pages) * page_size_));
    autocheckpoint_ = pages;
  } catch (const database_exception&) {
    // The next transaction fits again; this one goes on as it is.
  }
}

void journal_room::after_full(sqlite3* c) {
  if (mode_ == "wal") {
    sqlite3_busy_timeout(c, 0);
    try {
      query(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const database_exception&) {
      // No room for the pages yet: they stay in the WAL.
    }
  }
  fit(c);
}

std::string journal_room::shm_gone_wrong() {
  if (mode_ != "wal" || shm_ino_ == 0) return "";
  const std::string shm = path_ + "-shm";
  struct stat st;
  if (::lstat(shm.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != shm_ino_) {
    return shm + " was replaced or removed";
  }
  const std::string unsafe = shm_unsafe(path_);
  if (!unsafe.empty()) return unsafe;
  if (static_cast<std::uint64_t>(st.st_size) < shm_size_) {
    // Every connection of the process shares one mapping of it: only its
    // size put back makes the mapping safe again. Zeros make SQLite rebuild
    // the index from the WAL.
    const bool mended = ::truncate(shm.c_str(), static_cast<off_t>(shm_size_)) == 0;
    return shm + " was truncated" + (mended ? "; its size was put back" : "");
  }
  return "";
}

void journal_room::note_shm() {
  struct stat st;
  const bool there = mode_ == "wal" && ::lstat((path_ + "-shm").c_str(), &st) == 0;
  shm_ino_ = there ? static_cast<std::uint64_t>(st.st_ino) : 0;
  shm_size_ = there ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace store
