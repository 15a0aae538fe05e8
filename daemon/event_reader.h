#pragma once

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

// The rows of hxwpa31_event in the database file `file`, ordered by id,
// read with the sqlite3 C API beside whatever writes them (it waits up to
// two seconds for a writer's lock). A file that cannot be opened or holds
// no such table gives no rows: the callers wait for rows to appear.
std::vector<EventRow> ReadEvents(const std::string& file);

}  // namespace qelhost
