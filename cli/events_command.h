#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace qelhost {

struct EventsOptions {
  std::string config;  // take data_dir from this configuration, or
  std::string db;      // read this database file
  std::optional<long long> data_id;
  std::string since;  // "YYYY-MM-DD[ HH:MM[:SS]]", local time as stored
  std::string until;
  std::optional<long long> limit;  // the newest this many
  std::string format = "table";    // table, csv or json
};

// `qelhost events`: the event table as an operator reads it, oldest first,
// without changing the database. Returns the exit code: 0 printed (also no
// rows), 1 the database cannot be read, 2 wrong options or a configuration
// that cannot be used. Messages go to `err`.
int RunEvents(const EventsOptions& options, std::ostream& out, std::ostream& err);

// A TIME option as the bound it stands for, in EventTime's text form: a
// lower bound starts at the first second it names, an upper bound ends at
// the last. Empty when `text` is not such a time.
std::string TimeBound(const std::string& text, bool upper);

}  // namespace qelhost
