#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelhost {

// One row of the event table hxwpa31_event, every column, named as there.
struct EventRow {
  long long id = 0;
  long long data_id = 0;
  bool time_null = false;  // EventTime is NULL; EventTime is empty then
  std::string EventTime;
  long long ReaderChannel = 0;
  long long EventType = 0;
  std::string CardNo;
  std::string Reason;
};

// Which rows, in which order. Times are EventTime's text form,
// "YYYY-MM-DD HH:MM:SS", which sorts as text; both bounds are inclusive to
// the second, and a row without a time passes no bound.
struct EventFilter {
  std::optional<long long> data_id;
  std::string since;               // empty: no lower bound
  std::string until;               // empty: no upper bound
  bool by_time = false;            // by EventTime, then id; else by id (the order of saving)
  std::optional<long long> limit;  // only the last this many of that order, still in that order
};

class EventReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of hxwpa31_event in the database file `file`, read-only with the
// sqlite3 C API beside whatever writes them (one read transaction; it waits
// up to two seconds for a writer's lock). It never creates or changes the
// file. Throws EventReadError naming the file when it cannot be opened, is
// no SQLite database or holds no such table.
std::vector<EventRow> QueryEvents(const std::string& file, const EventFilter& filter);

// Every row by id; none when the file cannot be read or holds no table yet:
// the demo and the tests wait for rows to appear.
std::vector<EventRow> ReadEvents(const std::string& file);

}  // namespace qelhost
