#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "device_types/door/event_reader.h"

namespace qelhost {

// Prints event rows as they come, in constant memory: each format writes a
// row's text into a buffer that goes to the stream whenever it grows past a
// few pages, and at Flush().
class EventPrinter {
 public:
  virtual ~EventPrinter() = default;
  virtual void Row(const StoredEvent& row) = 0;
  // Everything so far onto the stream, flushed (follow mode, after each
  // batch of new rows).
  virtual void Flush() = 0;
  // The end of the output (a JSON array's closing bracket), then Flush().
  virtual void Finish() = 0;
};

// "table", "csv" (RFC 4180), "json" (one array) or "jsonl" (one object a
// line); nullptr for another name.
std::unique_ptr<EventPrinter> MakeEventPrinter(const std::string& format, std::ostream& out);

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled (records end with CRLF).
void AppendCsvField(std::string& into, const std::string& text);

// `text` as a JSON string, quoted; UTF-8 passes unchanged.
void AppendJsonString(std::string& into, const std::string& text);

}  // namespace qelhost
