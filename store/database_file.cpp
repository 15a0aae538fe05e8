#include "store/database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"

namespace store {

void create_database_file(const std::string& file, const std::string& journal_mode) {
  // SQLite would make the file 0644 less the umask, and its -wal and -shm
  // files after it; made empty here first (an empty file is an empty
  // database), it and they are readable by the owner's group only: door
  // events hold card numbers. fchmod is not subject to the umask.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0 && errno != EEXIST) throw std::runtime_error(file + ": cannot be created: " + std::strerror(errno));
  if (fd >= 0) {
    const bool private_mode = ::fchmod(fd, 0640) == 0;
    const int saved = errno;
    ::close(fd);
    if (!private_mode) throw std::runtime_error(file + ": cannot be made private: " + std::strerror(saved));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(file + ": " + sqlite3_errmsg(raw));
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
