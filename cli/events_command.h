#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace qelhost {

// What a command reading a table of the event database (`events`,
// `audit`) takes alike.
struct TableReadOptions {
  std::string config;  // take data_dir from this configuration, or
  std::string db;      // read this database file
  std::string since;   // "YYYY-MM-DD[ HH:MM[:SS]]", local time as stored
  std::string until;
  std::optional<long long> limit;     // the newest this many; with after_id, the first
  std::optional<long long> after_id;  // only ids above this, by id: a cursor
  std::string format = "table";       // table, csv, json or jsonl
};

struct EventsOptions : TableReadOptions {
  std::optional<long long> data_id;
  std::optional<std::string> card;  // CardNo, decimal digits as stored
  bool follow = false;              // then print each row as it is stored
  // Follow mode ends when this answers true; by default at SIGINT or
  // SIGTERM.
  std::function<bool()> stop;
};

// How often follow mode asks whether another connection committed.
constexpr int kFollowCheckMs = 200;
// The rows follow mode prints first when neither a limit nor a cursor is given.
constexpr long long kFollowFirstRows = 10;

// `qelhost events`: the event table as an operator reads it, oldest first,
// without changing the database; rows are printed as they are read. Returns
// the exit code: 0 printed (also no rows; follow mode stopped), 1 the
// database cannot be read, 2 wrong options or a configuration that cannot be
// used. Messages go to `err`.
int RunEvents(const EventsOptions& options, std::ostream& out, std::ostream& err);

// A TIME option as the bound it stands for, in EventTime's text form: a
// lower bound starts at the first second it names, an upper bound ends at
// the last. Empty when `text` is not such a time.
std::string TimeBound(const std::string& text, bool upper);

// What `events` and `audit` share. The event database's file: `db`, or the
// one in `config_file`'s data_dir when that is named; false, with why on
// `err` after "<program>: ", when that configuration cannot be read.
bool EventDatabaseFile(const std::string& config_file, const std::string& db, const std::string& program,
                       std::string& file, std::ostream& err);
// The --since and --until options as TimeBound's bounds (an empty option
// leaves its bound empty); false, naming the option on `err`, for one that
// is not a TIME.
bool TimeBounds(const std::string& since, const std::string& until, const std::string& program, std::string& lower,
                std::string& upper, std::ostream& err);

}  // namespace qelhost
