#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_types/door/event_table.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelhost {

// Which rows, in which order. Times are EventTime's text form,
// "YYYY-MM-DD HH:MM:SS", which sorts as text; both bounds are inclusive to
// the second, and a row without a time passes no bound.
struct EventFilter {
  std::optional<long long> data_id;
  std::optional<std::string> card;    // CardNo exactly, as text
  std::string since;                  // empty: no lower bound
  std::string until;                  // empty: no upper bound
  std::optional<long long> after_id;  // only ids above this
  std::optional<long long> up_to_id;  // only ids up to this
  bool by_time = false;               // by EventTime, then id; else by id (the order of saving)
  std::optional<long long> limit;     // at most this many rows
  // With a limit: the last `limit` rows of the order (still printed in that
  // order) when set, else the first.
  bool newest = true;
};

class EventReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SELECT for `filter`, its parameters named (:data_id, :card, :since,
// :until_end, :after_id, :up_to_id, :limit). The bounds are plain
// comparisons of the columns, so the indexes the runner makes bound them.
std::string EventSelectText(const EventFilter& filter);

// A read-only connection to the database file `file`, beside whatever
// writes it, made with the sqlite3 C API. It never creates or changes the
// file. Throws EventReadError naming the file when it cannot be opened.
class EventReader {
 public:
  explicit EventReader(std::string file);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Calls `row` for each row of `filter` in its order, as it is read (one
  // read transaction; it waits up to two seconds for a writer's lock). The
  // row object is reused. Throws EventReadError when the file is no SQLite
  // database or holds no event table.
  void ForEach(const EventFilter& filter, const std::function<void(const StoredEvent&)>& row);
  // The highest id in the table, 0 when it is empty.
  long long MaxId();
  // The EventTime texts of event_sql::kNewestTimes: the newest of any
  // event, and of those the unit stamped itself; none where no row has one.
  struct NewestTimes {
    std::optional<std::string> any;
    std::optional<std::string> own;
  };
  NewestTimes Newest();
  // Whether another connection committed since the last call (the first
  // call answers true). Cheap: no page of the table is read.
  bool Changed();
  // Another read of the same file, for a table of the unit's own beside the
  // event table (the audit trail): `sql` prepared, `bind` given the
  // statement, then `row` called on it for each row as it is read. Throws
  // EventReadError as ForEach does.
  void ForEachRow(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind,
                  const std::function<void(sqlite3_stmt*)>& row);

 private:
  void Open();
  // PRAGMA data_version; nullopt when it cannot be read.
  std::optional<long long> DataVersion() const;
  [[noreturn]] void Fail(const std::string& what) const;

  std::string file_;
  sqlite3* db_ = nullptr;
  bool immutable_ = false;       // opened without a writer: see Open()
  std::string immutable_stamp_;  // FileStamp() when opened so
  std::optional<long long> data_version_;
};

// Binds the parameter `name` of `stmt`, when the statement has one so named.
void BindNamed(sqlite3_stmt* stmt, const char* name, const std::string& value);
void BindNamed(sqlite3_stmt* stmt, const char* name, long long value);

// The file's modification time, size and inode as text; empty when it is
// not there.
std::string FileStamp(const std::string& file);

// Every row of `filter` gathered (for small tables and tests).
std::vector<StoredEvent> QueryEvents(const std::string& file, const EventFilter& filter);

// Every row by id; none when the file cannot be read or holds no table yet:
// the demo and the tests wait for rows to appear.
std::vector<StoredEvent> ReadEvents(const std::string& file);

}  // namespace qelhost
