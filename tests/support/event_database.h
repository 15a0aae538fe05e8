#pragma once

#include <string>

// Creates the event database `path` with the event table, as the runner
// does, in SQLite's default (rollback) journal mode; made with the sqlite3 C
// API, so it needs none of the plug-in's code.
void CreateEventDatabase(const std::string& path = "QelDevice.db");
