#pragma once

#include <string>

namespace store {

// Making an event database file and its tables, for whoever has to: the
// host at its start, and a database object whose file vanished while it was
// open. Both throw std::runtime_error whose text begins with the file name.

// Why the file at `path` is not this process's own to keep events in: a
// symbolic link (unless `follow_link`), another user's, or writable by its
// group or by others, any of which lets someone else put their own file in
// its place or read what is written. The text names the path, what is
// wrong and the fix, whose chmod gives `private_mode`; empty when the file
// is the process's own, and when nothing is there.
std::string foreign_file(const std::string& path, unsigned private_mode, bool follow_link = false);

// Creates `file` (it must not exist) in `journal_mode`. A symbolic link at
// its name is never followed: the file would be made wherever it points. The mode cannot
// change inside a transaction, so it is set on a connection of its own
// before any table is made, waiting up to database::kBusyTimeoutMs for
// another connection's lock; WAL is kept in the file itself. `*made`, when
// given, is set once this call has made the file, before anything can fail
// after it: only such a file is the caller's to delete.
void create_database_file(const std::string& file, const std::string& journal_mode, bool* made = nullptr);

// Creates the tables of the default schema every loaded library registered,
// in one transaction, in the existing file `file`. An existing table is
// never dropped or changed: returns false when the tables were there (the
// file is left exactly as it was), true when they were made. Throws
// store::unknown_schema when nothing is registered.
bool ensure_tables(const std::string& file);

}  // namespace store
