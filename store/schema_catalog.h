#pragma once

#include <string>

#include "store/database.h"

namespace store {

// A schema function: called with the database, the pass number (from 1) and
// the drop flag; returns true when it needs another pass.
using schema_function = bool (*)(database& db, unsigned short pass, bool drop);

// The process-wide registry of schema functions, keyed by database id and
// schema name.
class schema_catalog {
 public:
  // Runs every create pass of the schema `name` inside the current
  // transaction. It never drops anything: creating over an existing table
  // fails with the database's error instead, so a table holding events is
  // never lost to it. Throws store::unknown_schema when nothing is
  // registered under the name.
  static void create_schema(database& db, const std::string& name = "");
  // Runs the drop passes 1, 2, ... of the schema `name` inside the current
  // transaction.
  static void drop_schema(database& db, const std::string& name = "");
  static bool exists(database_id id, const std::string& name = "");
};

// Registers a schema function for as long as the object lives; a library
// defines one at namespace scope, so loading registers and unloading
// unregisters.
class schema_catalog_entry {
 public:
  schema_catalog_entry(database_id id, const char* name, schema_function function);
  ~schema_catalog_entry();
  schema_catalog_entry(const schema_catalog_entry&) = delete;
  schema_catalog_entry& operator=(const schema_catalog_entry&) = delete;

 private:
  database_id id_;
  std::string name_;
  schema_function function_;
};

}  // namespace store
