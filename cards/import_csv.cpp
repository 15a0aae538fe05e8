// An import file in CSV as RFC 4180 has it: fields between commas, a field
// in double quotes may hold commas, line ends and doubled quotes; CRLF or
// LF line ends. Blanks around a field are not part of it (an operator's
// "17, 0012345678" means the number without its blank), so a value that
// needs them is quoted.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cards/import_rows.h"

namespace qelhost {
namespace {

struct Record {
  std::size_t line = 0;  // where it starts
  std::vector<std::string> fields;
  bool blank = false;  // an empty line, or blanks only
};

// Why a record could not be read, and at which of its fields.
struct RecordFault {
  std::size_t field = 0;
  std::string message;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads one record from `at`, which ends past its line end; `line` follows
// the line ends read, quoted ones too.
class RecordReader {
 public:
  explicit RecordReader(const std::string& text) : text_(text) {}

  bool AtEnd() const { return at_ >= text_.size(); }

  std::optional<RecordFault> Next(Record& record) {
    record = Record{};
    record.line = line_;
    bool quoted_any = false;
    for (;;) {
      std::string field;
      bool quoted = false;
      if (std::optional<RecordFault> fault = ReadField(field, quoted, record.fields.size())) {
        SkipLine();
        return fault;
      }
      quoted_any = quoted_any || quoted;
      record.fields.push_back(std::move(field));
      if (AtEnd() || text_[at_] == '\n') break;
      ++at_;  // the comma
    }
    EndLine();
    record.blank = !quoted_any && record.fields.size() == 1 && record.fields[0].empty();
    return std::nullopt;
  }

 private:
  // Leaves `at_` on the comma or line end after the field, or at the end.
  std::optional<RecordFault> ReadField(std::string& field, bool& quoted, std::size_t index) {
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
    if (AtEnd() || text_[at_] != '"') return ReadPlain(field, index);
    quoted = true;
    const std::size_t opened_on = line_;
    for (++at_;; ++at_) {
      if (AtEnd()) {
        return RecordFault{index, "the quoted field opened on line " + std::to_string(opened_on) +
                                      " is never closed; end it with a double quote"};
      }
      const char c = text_[at_];
      if (c == '"') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          field += '"';
          ++at_;
          continue;
        }
        ++at_;
        break;
      }
      if (c == '\n') ++line_;
      field += c;
    }
    while (!AtEnd() && (IsBlank(text_[at_]) || text_[at_] == '\r')) ++at_;
    if (!AtEnd() && text_[at_] != ',' && text_[at_] != '\n') {
      return RecordFault{index, "text after the closing quote; put the whole value inside the quotes"};
    }
    return std::nullopt;
  }

  std::optional<RecordFault> ReadPlain(std::string& field, std::size_t index) {
    const std::size_t begin = at_;
    while (!AtEnd() && text_[at_] != ',' && text_[at_] != '\n') {
      if (text_[at_] == '"') {
        return RecordFault{index,
                           "a double quote inside an unquoted value; quote the whole value and double "
                           "the quotes inside it"};
      }
      ++at_;
    }
    std::size_t end = at_;
    if (end > begin && text_[end - 1] == '\r') --end;
    field = Trimmed(text_.substr(begin, end - begin));
    return std::nullopt;
  }

  void EndLine() {
    if (!AtEnd()) {
      ++at_;  // the line end
      ++line_;
    }
  }

  void SkipLine() {
    while (!AtEnd() && text_[at_] != '\n') ++at_;
    EndLine();
  }

  const std::string& text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

constexpr std::size_t kFieldCount = std::size(kImportFields);

// Where each field is in a record, from the header; nothing when the header
// is wrong (its faults added to `errors`).
std::optional<std::array<std::size_t, kFieldCount>> ReadHeader(const Record& header,
                                                               std::vector<ImportFinding>& errors) {
  constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
  std::array<std::size_t, kFieldCount> where;
  where.fill(kMissing);
  const std::size_t before = errors.size();
  const std::string allowed = "card_id, card_number, end_date, doors";
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    const std::string& name = header.fields[i];
    const auto known = std::find_if(std::begin(kImportFields), std::end(kImportFields),
                                    [&](const char* field) { return name == field; });
    if (known == std::end(kImportFields)) {
      errors.push_back(
          {header.line, "", "the header names an unknown column \"" + name + "\"; the columns are " + allowed});
      continue;
    }
    std::size_t& at = where[static_cast<std::size_t>(known - std::begin(kImportFields))];
    if (at != kMissing) {
      errors.push_back({header.line, name, "the header names the column " + name + " twice"});
      continue;
    }
    at = i;
  }
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (where[f] == kMissing) {
      errors.push_back({header.line, kImportFields[f],
                        std::string("the header lacks the column ") + kImportFields[f] + "; the columns are " +
                            allowed + ", in any order"});
    }
  }
  if (errors.size() != before) return std::nullopt;
  return where;
}

std::vector<std::string> SplitDoors(const std::string& text) {
  std::vector<std::string> doors;
  if (text.empty()) return doors;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(kDoorSeparator, begin);
    doors.push_back(Trimmed(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
    if (end == std::string::npos) return doors;
    begin = end + 1;
  }
}

}  // namespace

std::vector<ImportRow> ReadCsvRows(const std::string& text, std::vector<ImportFinding>& errors) {
  RecordReader reader(text);
  std::optional<std::array<std::size_t, kFieldCount>> where;
  std::size_t columns = 0;
  bool header_read = false;
  std::vector<ImportRow> rows;
  while (!reader.AtEnd()) {
    Record record;
    if (std::optional<RecordFault> fault = reader.Next(record)) {
      std::string field;
      if (where) {
        for (std::size_t f = 0; f < kFieldCount; ++f)
          if ((*where)[f] == fault->field) field = kImportFields[f];
      }
      errors.push_back({record.line, field, fault->message});
      if (!header_read) return rows;
      continue;
    }
    if (record.blank) continue;
    if (!header_read) {
      header_read = true;
      where = ReadHeader(record, errors);
      if (!where) return rows;
      columns = record.fields.size();
      continue;
    }
    if (record.fields.size() != columns) {
      errors.push_back(
          {record.line, "",
           std::to_string(record.fields.size()) + " fields where the header names " + std::to_string(columns)});
      continue;
    }
    ImportRow row;
    row.line = record.line;
    row.card_id = record.fields[(*where)[0]];
    row.card_number = record.fields[(*where)[1]];
    row.end_date = record.fields[(*where)[2]];
    const std::string& doors = record.fields[(*where)[3]];
    row.all_doors = doors == kAllDoors;
    if (!row.all_doors) row.doors = SplitDoors(doors);
    rows.push_back(std::move(row));
  }
  if (!header_read) {
    errors.push_back({1, "",
                      "no header line; the first line names the columns card_id, card_number, end_date, "
                      "doors"});
  }
  return rows;
}

}  // namespace qelhost
