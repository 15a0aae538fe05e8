#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_types/door/event_table.h"

struct sqlite3;
struct sqlite3_stmt;

namespace uplink {

// A row as the uplink reads and sends it: the event table's own row type.
using qelhost::StoredEvent;

// The event table read as the outbox of the uplink: a read-only
// connection of its own, rows taken by id (which the primary key bounds, so
// a batch costs the same on ten rows as on ten million), never written.
class EventOutbox {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened.
  explicit EventOutbox(const std::string& path);
  ~EventOutbox();
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // True when another connection has committed since the last call (the
  // first call says true): SQLite's data_version, which costs no read of
  // the table.
  bool Changed();
  // Up to `limit` rows with an id above `after`, in id order.
  std::vector<StoredEvent> After(std::int64_t after, int limit);
  // Rows with an id above `after`, per door.
  std::map<unsigned int, std::int64_t> CountAfter(std::int64_t after);
  // The newest row of each door (one scan of the table, at start).
  std::map<unsigned int, StoredEvent> NewestPerDoor();
  std::int64_t MaxId();

 private:
  sqlite3_stmt* Prepare(const char* sql);
  void Check(int rc, const char* what);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
  std::optional<std::int64_t> data_version_;
};

}  // namespace uplink
