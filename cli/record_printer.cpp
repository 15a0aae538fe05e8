/*
 * Writes JSON records as a table, CSV or JSON, one class per format, chosen by name in
 * RecordPrinter::Make. Rows reach the stream as they come, except that the table holds back its
 * first rows to measure column widths. The caller passes records to Row() and then calls Finish()
 * once, which prints what is held back or closes the JSON array, and flushes. The printers keep a
 * reference to the stream, so it must outlive them.
 */
#include "cli/record_printer.h"

#include <algorithm>

#include "cli/event_printers.h"

namespace qelhost {
namespace {

// A number, true or false as JSON writes it. Written here, not by the
// control socket's CompactJson: `audit` runs in the executable, which links
// none of the host layer.
std::string Scalar(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? "true" : "false";
  // Tested before the double case because JsonCpp also counts a whole-valued real as an integer:
  // 2.0 prints as 2, while 0.5 goes on to std::to_string and prints as 0.500000.
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isNumeric()) return std::to_string(value.asDouble());
  return "null";
}

// A field as a table or CSV cell: text as it is, numbers in decimal, null
// empty.
std::string RecordCell(const Json::Value& value) {
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  return Scalar(value);
}

// Works in two phases told apart by `widths_`: while it is empty, rows collect in `rows_`; once
// PrintFirstRows has measured them, the widths are fixed and later rows go straight out, so memory
// stays bounded.
class TableRecords : public RecordPrinter {
 public:
  TableRecords(std::vector<std::string> columns, std::ostream& out) : columns_(std::move(columns)), out_(out) {
    rows_.push_back(columns_);
  }
  void Row(const Json::Value& record) override {
    std::vector<std::string> cells;
    // An empty cell would shift the eye to the next column.
    for (const std::string& column : columns_) {
      const std::string cell = RecordCell(record[column]);
      cells.push_back(cell.empty() ? "-" : cell);
    }
    if (widths_.empty()) {
      rows_.push_back(std::move(cells));
      // The header is in `rows_` too, so the limit of 1000 is passed when the 1000th record
      // arrives: 1 + 1000 = 1001.
      if (rows_.size() > kTableFirstRows) PrintFirstRows();
    } else {
      Line(cells);
    }
  }
  void Finish() override {
    PrintFirstRows();
    out_.flush();
  }

 private:
  void PrintFirstRows() {
    // Finish() calls this even when Row() has already done so; without this return the widths
    // would be reset to those of an empty list.
    if (!widths_.empty()) return;
    widths_.assign(columns_.size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) widths_[i] = std::max(widths_[i], row[i].size());
    }
    for (const auto& row : rows_) Line(row);
    rows_.clear();
  }
  void Line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += "  ";
      line += cells[i];
      // The last cell gets no padding, so it adds no trailing spaces. The size test matters for
      // rows after the measured ones: a cell of 12 in a column of 8 would make the unsigned
      // subtraction wrap, so it just pushes the rest of its line to the right.
      if (i + 1 < cells.size() && cells[i].size() < widths_[i]) line.append(widths_[i] - cells[i].size(), ' ');
    }
    out_ << line << '\n';
  }
  const std::vector<std::string> columns_;
  std::ostream& out_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::size_t> widths_;
};

class CsvRecords : public RecordPrinter {
 public:
  CsvRecords(std::vector<std::string> columns, std::ostream& out) : columns_(std::move(columns)), out_(out) {
    std::string line;
    // Names go in as they are, not through AppendCsvField, so a column name must not need quoting.
    for (const std::string& column : columns_) (line += line.empty() ? "" : ",") += column;
    out_ << line << "\r\n";
  }
  void Row(const Json::Value& record) override {
    std::string line;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) line += ',';
      AppendCsvField(line, RecordCell(record[columns_[i]]));
    }
    out_ << line << "\r\n";
  }
  void Finish() override { out_.flush(); }

 private:
  const std::vector<std::string> columns_;
  std::ostream& out_;
};

// JSON objects in the columns' order (JsonCpp's own writer sorts the
// members by name).
class JsonRecords : public RecordPrinter {
 public:
  JsonRecords(std::vector<std::string> columns, std::ostream& out, bool lines)
      : columns_(std::move(columns)), out_(out), lines_(lines) {
    if (!lines_) out_ << '[';
  }
  void Row(const Json::Value& record) override {
    std::string text = "{";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) text += ", ";
      AppendJsonString(text, columns_[i]);
      text += ": ";
      const Json::Value& value = record[columns_[i]];
      if (value.isString()) {
        AppendJsonString(text, value.asString());
      } else {
        text += Scalar(value);
      }
    }
    text += '}';
    if (lines_) {
      out_ << text << '\n';
    } else {
      // The separator is written before a record, not after, since the last one isn't known in
      // advance. Two records give "[", newline, the first, a comma and newline, the second;
      // Finish() adds the newline and "]". With none the output is "[]".
      out_ << (rows_++ > 0 ? ",\n  " : "\n  ") << text;
    }
  }
  void Finish() override {
    if (!lines_) out_ << (rows_ == 0 ? "]\n" : "\n]\n");
    out_.flush();
  }

 private:
  const std::vector<std::string> columns_;
  std::ostream& out_;
  const bool lines_;
  unsigned long long rows_ = 0;
};

}  // namespace

std::unique_ptr<RecordPrinter> RecordPrinter::Make(const std::string& format, std::vector<std::string> columns,
                                                   std::ostream& out) {
  if (format == "table") return std::make_unique<TableRecords>(std::move(columns), out);
  if (format == "csv") return std::make_unique<CsvRecords>(std::move(columns), out);
  if (format == "json") return std::make_unique<JsonRecords>(std::move(columns), out, false);
  if (format == "jsonl") return std::make_unique<JsonRecords>(std::move(columns), out, true);
  return nullptr;
}

}  // namespace qelhost
