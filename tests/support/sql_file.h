#pragma once

#include <optional>
#include <string>

#include <sqlite3.h>

// Direct access to a database file with the sqlite3 C API, beside (and
// independent of) the store under test.
class SqlFile {
 public:
  explicit SqlFile(const std::string& path = "QelDevice.db");
  ~SqlFile();
  SqlFile(const SqlFile&) = delete;
  SqlFile& operator=(const SqlFile&) = delete;

  // Runs SQL text; throws std::runtime_error on failure.
  void Exec(const std::string& sql);
  // The first column of the first row; nullopt for NULL or no row.
  std::optional<std::string> Scalar(const std::string& sql);
  // sqlite3_column_type of the first column of the first row, 0 for no row.
  int ColumnType(const std::string& sql);

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};
