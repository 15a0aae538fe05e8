#include "store/database_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"

namespace store {
namespace {

// The user's name, or its number when it has none; `with_uid` adds the
// number to a name: "qelhost (uid 998)".
std::string user_name(uid_t uid, bool with_uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + (with_uid ? " (uid " + std::to_string(uid) + ")" : "");
  }
  return (with_uid ? "uid " : "") + std::to_string(uid);
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

std::string foreign_file(const std::string& path, unsigned private_mode, bool follow_link) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    if (!follow_link) {
      return path + " is a symbolic link, which is never followed there; put the file itself in its place";
    }
    if (::stat(path.c_str(), &st) != 0) return "";
  }
  const uid_t self = ::geteuid();
  std::string wrong, fix;
  if (st.st_uid != self) {
    wrong =
        "belongs to " + user_name(st.st_uid, true) + ", not to " + user_name(self, true) + " that this process runs as";
    fix = "chown " + user_name(self, false) + " " + path;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    wrong += std::string(wrong.empty() ? "is" : " and is") + " writable by " +
             ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " + octal(st.st_mode) + ")";
    fix += std::string(fix.empty() ? "" : " && ") + "chmod " + octal(private_mode) + " " + path;
  }
  if (wrong.empty()) return "";
  return path + " " + wrong + "; fix: " + fix;
}

void create_database_file(const std::string& file, const std::string& journal_mode, bool* made) {
  // SQLite would make the file 0644 less the umask, and its -wal and -shm
  // files after it; made empty here first (an empty file is an empty
  // database), it and they are readable by the owner's group only: door
  // events hold card numbers. fchmod is not subject to the umask.
  // O_EXCL also refuses a symbolic link, dangling or not; a file that
  // appeared meanwhile is taken only when it is this process's own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0 && errno != EEXIST) throw std::runtime_error(file + ": cannot be created: " + std::strerror(errno));
  if (fd < 0) {
    const std::string foreign = foreign_file(file, 0640);
    if (!foreign.empty()) throw std::runtime_error(file + ": cannot be created: " + foreign);
  }
  if (fd >= 0) {
    if (made != nullptr) *made = true;
    const bool private_mode = ::fchmod(fd, 0640) == 0;
    const int saved = errno;
    ::close(fd);
    if (!private_mode) throw std::runtime_error(file + ": cannot be made private: " + std::strerror(saved));
  }
  sqlite3* raw = nullptr;
  // The file is there by now: without CREATE, and NOFOLLOW, a link put at
  // its name since is refused instead of followed.
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(file + ": " + sqlite3_errmsg(raw));
  // A reader of the new file holds its lock a moment; the mode waits for it.
  sqlite3_busy_timeout(db.get(), database::kBusyTimeoutMs);
  sqlite3_stmt* raw_stmt = nullptr;
  const std::string sql = "PRAGMA journal_mode=" + journal_mode;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(file + ": " + sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  const unsigned char* got = sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_text(stmt.get(), 0) : nullptr;
  const std::string now = got ? reinterpret_cast<const char*>(got) : sqlite3_errmsg(db.get());
  // SQLite answers with the mode in force, which stays the old one when it
  // cannot switch (a file system without shared memory, for WAL).
  if (now != journal_mode) throw std::runtime_error(file + ": cannot use journal mode " + journal_mode + ": " + now);
}

bool ensure_tables(const std::string& file) {
  try {
    database db(file, SQLITE_OPEN_READWRITE, true, "");
    transaction t(db.begin());
    try {
      schema_catalog::create_schema(db);
    } catch (const database_exception& e) {
      // The catalog creates and never drops: an existing table makes it fail,
      // and the rollback leaves the file exactly as it was.
      if (e.message().find("already exists") != std::string::npos) return false;
      throw;
    }
    t.commit();
  } catch (const unknown_schema&) {
    throw;
  } catch (const exception& e) {
    throw std::runtime_error(file + ": " + e.what());
  }
  return true;
}

}  // namespace store
