/*
 * Keeps one version number per table name in a shared bookkeeping table and runs the steps a table
 * still lacks. UpgradeTable lets CheckTableVersion reject a number above the steps it was given,
 * then applies the missing steps and records the new number; both get the recorded number through
 * TableVersion.
 */
#include "cards/table_versions.h"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qelhost {
namespace {

const std::string kCreate = std::string("CREATE TABLE IF NOT EXISTS \"") + kSchemaTable +
                            "\" (\n"
                            "  \"name\" TEXT NOT NULL PRIMARY KEY,\n"
                            "  \"version\" INTEGER NOT NULL)";
const std::string kRead = std::string("SELECT \"version\" FROM \"") + kSchemaTable + "\" WHERE \"name\" = ?";
const std::string kWrite =
    std::string("INSERT OR REPLACE INTO \"") + kSchemaTable + "\" (\"name\", \"version\") VALUES (?, ?)";

}  // namespace

int TableVersion(SQLite::Database& db, const std::string& table) {
  // Preparing kRead without the table would throw, so a missing table is answered first, as 0.
  if (!db.tableExists(kSchemaTable)) return 0;
  SQLite::Statement read(db, kRead);
  read.bind(1, table);
  return read.executeStep() ? read.getColumn(0).getInt() : 0;
}

void CheckTableVersion(SQLite::Database& db, const std::string& table, int known) {
  const int recorded = TableVersion(db, table);
  if (recorded > known) {
    throw std::runtime_error(db.getFilename() + ": table " + table + " is at version " + std::to_string(recorded) +
                             ", newer than this program knows (" + std::to_string(known) +
                             "); it was made by a newer qelhost");
  }
}

void UpgradeTable(SQLite::Database& db, const std::string& table, const std::vector<TableStep>& steps) {
  const int known = static_cast<int>(steps.size());
  CheckTableVersion(db, table, known);
  const int recorded = TableVersion(db, table);
  if (recorded == known) return;
  db.exec(kCreate);
  // steps[v] takes version v to v + 1: recorded at 1 with three steps, steps[1] and steps[2] run
  // and 3 is written.
  for (int version = recorded; version < known; ++version) steps[version](db);
  SQLite::Statement write(db, kWrite);
  write.bind(1, table);
  write.bind(2, known);
  write.exec();
}

}  // namespace qelhost
