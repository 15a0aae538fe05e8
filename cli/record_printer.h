#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

namespace qelhost {

// Prints records of named fields (`cards list`, `cards status`, `audit`) in
// the formats `events` prints its rows in: "table" (the field names as the
// header, columns as wide as their first kTableFirstRows rows), "csv" (RFC
// 4180, a header line), "json" (an array of objects) or "jsonl" (one object
// a line). Objects keep the fields in `columns`' order.
class RecordPrinter {
 public:
  static constexpr std::size_t kTableFirstRows = 1000;

  // nullptr for another format name.
  static std::unique_ptr<RecordPrinter> Make(const std::string& format, std::vector<std::string> columns,
                                             std::ostream& out);
  virtual ~RecordPrinter() = default;
  // One record: a JSON object whose members are named by the columns (a
  // missing one is null: an empty cell).
  virtual void Row(const Json::Value& record) = 0;
  virtual void Finish() = 0;
};

}  // namespace qelhost
