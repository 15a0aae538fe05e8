#pragma once

#include <functional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace qelhost {

// The tables the host makes in the event database beside the plug-in's
// (the card ledger, the audit trail) record their versions in one table of
// their own, qelhost_schema (name TEXT PRIMARY KEY, version INTEGER): the
// event table keeps its shape and has no version, so a host table is never
// judged by it.
inline constexpr char kSchemaTable[] = "qelhost_schema";

// One step of a table's history: steps[0] makes the table (version 1),
// steps[n] brings version n up to n + 1.
using TableStep = std::function<void(SQLite::Database& db)>;

// The version `table` is recorded at, 0 when none (or no qelhost_schema).
int TableVersion(SQLite::Database& db, const std::string& table);

// Throws std::runtime_error naming the database file when `table` is
// recorded at a version above `known`: a newer program made it, and this
// one must not write into it.
void CheckTableVersion(SQLite::Database& db, const std::string& table, int known);

// Brings `table` to version steps.size(): makes qelhost_schema when it is
// missing, runs each step after the recorded version and records the new
// one. Runs inside the caller's transaction, so a failed step leaves the
// file as it was. Throws as CheckTableVersion when `steps` do not know the
// recorded version.
void UpgradeTable(SQLite::Database& db, const std::string& table, const std::vector<TableStep>& steps);

}  // namespace qelhost
