// An import file in JSON lines: one object a line, with the columns of the
// CSV form as its keys.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "cards/import_rows.h"
#include "host/compact_json.h"

namespace qelhost {
namespace {

// A value as the JSON text spelled it, for messages.
std::string Shown(const Json::Value& value) { return CompactJson(value); }

// This tests the parsed type, not the value, so 17.0 and 1e3 (read as reals) are turned down, as
// is an integer too big for 64 bits.
bool IsWholeNumber(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// Takes the signed or unsigned path by parsed type, because a value above the signed 64-bit
// maximum is held as unsigned and reading it as signed would throw. The digits come out exact
// either way.
std::string IntegerText(const Json::Value& value) {
  return value.type() == Json::intValue ? std::to_string(value.asLargestInt()) : std::to_string(value.asLargestUInt());
}

class LineReader {
 public:
  // Strict mode makes the parse itself fail on comments, on a key given twice and on anything
  // after the object, so two objects on one line give a finding instead of losing the second.
  LineReader() {
    Json::CharReaderBuilder::strictMode(&builder_.settings_);
    reader_.reset(builder_.newCharReader());
  }

  // One object of line `line`, or its faults.
  bool Read(const std::string& text, std::size_t line, ImportRow& row, std::vector<ImportFinding>& errors) {
    Json::Value object;
    std::string problem;
    if (!reader_->parse(text.data(), text.data() + text.size(), &object, &problem)) {
      errors.push_back({line, "", "not JSON: " + Problem(problem) + "; write one object a line"});
      return false;
    }
    // A bare number or string already fails the strict parse; what arrives here is an array, such
    // as [1, 2].
    if (!object.isObject()) {
      errors.push_back({line, "",
                        "not a JSON object; write {\"card_id\":..., \"card_number\":\"...\", "
                        "\"end_date\":\"...\", \"doors\":[...]}"});
      return false;
    }
    // `errors` gathers the findings of all lines, so success is judged by whether it grew during
    // this call, not by whether it is empty.
    const std::size_t before = errors.size();
    // Key faults are gathered together before any value is read. A misspelt key gives two
    // findings: "card_no" is unknown, and card_number is missing.
    for (const std::string& key : object.getMemberNames()) {
      const bool known = std::any_of(std::begin(kImportFields), std::end(kImportFields),
                                     [&](const char* field) { return key == field; });
      if (!known)
        errors.push_back({line, "",
                          "unknown key \"" + key +
                              "\"; the keys are card_id, card_number, "
                              "end_date, doors"});
    }
    for (const char* key : kImportFields)
      if (!object.isMember(key)) errors.push_back({line, key, std::string("missing; every line names ") + key});
    if (errors.size() != before) return false;

    // Each key is known to exist from here on, so the lookups below find real values. They all run
    // even after one fails, so that one pass reports each bad value; the row may then be half
    // filled, and false tells the caller to drop it.
    row.line = line;
    const Json::Value& id = object["card_id"];
    if (IsWholeNumber(id)) {
      row.card_id = IntegerText(id);
    } else if (id.isString()) {
      row.card_id = id.asString();  // read as text, so that a digit string passes and anything else is named
    } else {
      errors.push_back({line, "card_id", Shown(id) + " is not an integer; write a whole number"});
    }
    ReadText(object, "card_number", line, row.card_number, errors);
    ReadText(object, "end_date", line, row.end_date, errors);
    ReadDoors(object["doors"], line, row, errors);
    return errors.size() == before;
  }

 private:
  // The library's "* Line 1, Column 12\n  Missing '}' ...\n" as "Missing '}' ... at column 12".
  static std::string Problem(const std::string& text) {
    const std::size_t newline = text.find('\n');
    std::string what = newline == std::string::npos ? text : text.substr(newline + 1);
    const std::size_t first = what.find_first_not_of(' ');
    // Keeps only the first error's message; later errors of the same parse are cut off.
    what = first == std::string::npos ? std::string() : what.substr(first, what.find('\n', first) - first);
    const std::size_t column = text.find("Column ");
    // A "Column " found after the first newline belongs to the message text, not to the position,
    // so it is not used.
    if (column == std::string::npos || column > newline) return what;
    return what + " at column " + text.substr(column + 7, newline - column - 7);
  }

  // A number is refused rather than converted, because a JSON number cannot carry the leading
  // zeros of a value like 0012345678.
  static void ReadText(const Json::Value& object, const char* key, std::size_t line, std::string& out,
                       std::vector<ImportFinding>& errors) {
    const Json::Value& value = object[key];
    if (value.isString()) {
      out = value.asString();
      return;
    }
    errors.push_back({line, key,
                      Shown(value) + " is not a JSON string; write it in double quotes (leading zeros "
                                     "count)"});
  }

  // Takes either the word for all doors or an array of integers. An empty array passes with no
  // doors and no finding, repeated ids are kept, and a quoted id such as "17" is refused here
  // although card_id accepts one.
  static void ReadDoors(const Json::Value& doors, std::size_t line, ImportRow& row,
                        std::vector<ImportFinding>& errors) {
    if (doors.isString() && doors.asString() == kAllDoors) {
      row.all_doors = true;
      return;
    }
    if (doors.isArray()) {
      for (const Json::Value& door : doors) {
        if (!IsWholeNumber(door)) {
          errors.push_back({line, "doors", Shown(door) + " is not a data id; write the doors as [17, 18] or \"all\""});
          // The first bad entry ends the list. Ids already added stay in the row, but the finding
          // makes Read return false.
          return;
        }
        row.doors.push_back(IntegerText(door));
      }
      return;
    }
    errors.push_back({line, "doors", Shown(doors) + " names no doors; write them as [17, 18] or \"all\""});
  }

  Json::CharReaderBuilder builder_;
  std::unique_ptr<Json::CharReader> reader_;
};

}  // namespace

// Each line stands alone: a faulty one adds findings and reading goes on with the next. An object
// spread over several lines is therefore reported piece by piece.
std::vector<ImportRow> ReadJsonRows(const std::string& text, std::vector<ImportFinding>& errors) {
  LineReader reader;
  std::vector<ImportRow> rows;
  std::size_t begin = 0;
  for (std::size_t line = 1; begin < text.size(); ++line) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string content = text.substr(begin, end - begin);
    // Without a final newline `end` is the text's size, so `begin` passes it and the loop ends;
    // with one, no extra empty line is read.
    begin = end + 1;
    // Blank lines are skipped but still counted, so findings keep the file's line numbers. The \r
    // of a CRLF ending stays in `content`, where JSON takes it as white space.
    if (content.find_first_not_of(" \t\r") == std::string::npos) continue;
    ImportRow row;
    if (reader.Read(content, line, row, errors)) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qelhost
