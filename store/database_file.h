#pragma once

#include <string>

namespace store {

// Making an event database file and its tables, for whoever has to: the
// host at its start, and a database object whose file vanished while it was
// open. Both throw std::runtime_error whose text begins with the file name.

// Creates `file` (it must not exist) in `journal_mode`. The mode cannot
// change inside a transaction, so it is set on a connection of its own
// before any table is made; WAL is kept in the file itself.
void create_database_file(const std::string& file, const std::string& journal_mode);

// Creates the tables of the default schema every loaded library registered,
// in one transaction, in the existing file `file`. An existing table is
// never dropped or changed: returns false when the tables were there (the
// file is left exactly as it was), true when they were made. Throws
// store::unknown_schema when nothing is registered.
bool ensure_tables(const std::string& file);

}  // namespace store
