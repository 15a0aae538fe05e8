#include "cli/event_printers.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cwchar>
#include <optional>
#include <vector>

namespace qelhost {
namespace {

// Every format walks the event table's columns in its order, under their
// own names (ForEachEventField).
constexpr std::size_t kColumnCount = kEventColumns.size();
// The buffer goes to the stream past this size.
constexpr std::size_t kFlushBytes = 64 * 1024;
// A table takes its column widths from this many first rows; a later cell
// that is wider shifts its own line only.
constexpr std::size_t kTableFirstPage = 1000;

void AppendInt(std::string& into, long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  into.append(digits, end);
}

// A column's value in a table cell; a time that is NULL says so.
std::string Cell(long long value) { return std::to_string(value); }
std::string Cell(const std::string& value) { return value; }
std::string Cell(const std::optional<std::string>& value) { return value ? *value : std::string("NULL"); }

// The buffered writing every format shares.
class BufferedPrinter : public EventPrinter {
 public:
  explicit BufferedPrinter(std::ostream& out) : out_(out) { buffer_.reserve(kFlushBytes * 2); }
  void Flush() override {
    WriteOut();
    out_.flush();
  }
  void Finish() override { Flush(); }

 protected:
  void RowDone() {
    if (buffer_.size() >= kFlushBytes) WriteOut();
  }
  void WriteOut() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::string buffer_;

 private:
  std::ostream& out_;
};

// Columns a terminal gives the UTF-8 text: the Chinese reasons take two
// each. Bytes that do not decode count one.
std::size_t DisplayWidth(const std::string& text) {
  std::mbstate_t state{};
  std::size_t width = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII: most of every table
      ++width;
      ++p;
      --left;
      continue;
    }
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      state = std::mbstate_t{};
      ++width;
      ++p;
      --left;
      continue;
    }
    const int w = ::wcwidth(wc);
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
    p += n;
    left -= n;
  }
  return width;
}

class TablePrinter : public BufferedPrinter {
 public:
  explicit TablePrinter(std::ostream& out) : BufferedPrinter(out) {
    // wcwidth needs a UTF-8 character type; the texts are UTF-8 whatever
    // the operator's locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    first_page_.emplace_back();
    for (const EventColumn& column : kEventColumns) first_page_.back().emplace_back(column.name);
  }
  void Row(const StoredEvent& row) override {
    std::vector<std::string> cells;
    cells.reserve(kColumnCount);
    ForEachEventField(row, [&cells](const EventColumn&, const auto& value) { cells.push_back(Cell(value)); });
    if (!first_page_done_) {
      first_page_.push_back(std::move(cells));
      if (first_page_.size() > kTableFirstPage) PrintFirstPage();
      return;
    }
    Line(cells);
  }
  void Flush() override {
    PrintFirstPage();
    BufferedPrinter::Flush();
  }
  void Finish() override { Flush(); }

 private:
  void PrintFirstPage() {
    if (first_page_done_) return;
    widths_.assign(kColumnCount, 0);
    for (const auto& line : first_page_) {
      for (std::size_t i = 0; i < kColumnCount; ++i) widths_[i] = std::max(widths_[i], DisplayWidth(line[i]));
    }
    for (const auto& line : first_page_) Line(line);
    first_page_.clear();
    first_page_.shrink_to_fit();
    // Later rows go straight out (follow mode prints them as they come).
    first_page_done_ = true;
  }
  void Line(const std::vector<std::string>& line) {
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      if (i > 0) buffer_ += "  ";
      buffer_ += line[i];
      // No padding after the last column.
      if (i + 1 < kColumnCount) {
        const std::size_t width = DisplayWidth(line[i]);
        if (width < widths_[i]) buffer_.append(widths_[i] - width, ' ');
      }
    }
    buffer_ += '\n';
    RowDone();
  }
  std::vector<std::vector<std::string>> first_page_;
  std::vector<std::size_t> widths_;
  bool first_page_done_ = false;
};

void AppendCsvValue(std::string& into, long long value) { AppendInt(into, value); }
void AppendCsvValue(std::string& into, const std::string& value) { AppendCsvField(into, value); }
// A NULL time is an empty field.
void AppendCsvValue(std::string& into, const std::optional<std::string>& value) {
  if (value) AppendCsvField(into, *value);
}

class CsvPrinter : public BufferedPrinter {
 public:
  explicit CsvPrinter(std::ostream& out) : BufferedPrinter(out) {
    for (std::size_t i = 0; i < kColumnCount; ++i) (buffer_ += i > 0 ? "," : "") += kEventColumns[i].name;
    buffer_ += "\r\n";
  }
  void Row(const StoredEvent& row) override {
    const char* separator = "";
    ForEachEventField(row, [this, &separator](const EventColumn&, const auto& value) {
      buffer_ += separator;
      AppendCsvValue(buffer_, value);
      separator = ",";
    });
    buffer_ += "\r\n";
    RowDone();
  }
};

void AppendJsonValue(std::string& into, long long value) { AppendInt(into, value); }
void AppendJsonValue(std::string& into, const std::string& value) { AppendJsonString(into, value); }
void AppendJsonValue(std::string& into, const std::optional<std::string>& value) {
  if (value) {
    AppendJsonString(into, *value);
  } else {
    into += "null";
  }
}

// One object, its members in the table's column order under the columns'
// names: the vocabulary of every event JSON the unit writes.
void AppendJsonObject(std::string& into, const StoredEvent& row) {
  const char* before = "{\"";
  ForEachEventField(row, [&into, &before](const EventColumn& column, const auto& value) {
    into += before;
    into += column.name;
    into += "\": ";
    AppendJsonValue(into, value);
    before = ", \"";
  });
  into += '}';
}

// An array, one object a line.
class JsonPrinter : public BufferedPrinter {
 public:
  explicit JsonPrinter(std::ostream& out) : BufferedPrinter(out) { buffer_ += '['; }
  void Row(const StoredEvent& row) override {
    buffer_ += rows_++ > 0 ? ",\n  " : "\n  ";
    AppendJsonObject(buffer_, row);
    RowDone();
  }
  void Finish() override {
    buffer_ += rows_ == 0 ? "]\n" : "\n]\n";
    Flush();
  }

 private:
  unsigned long long rows_ = 0;
};

// JSON Lines: one object a line, nothing around them, so a reader can take
// each line as it comes.
class JsonLinesPrinter : public BufferedPrinter {
 public:
  using BufferedPrinter::BufferedPrinter;
  void Row(const StoredEvent& row) override {
    AppendJsonObject(buffer_, row);
    buffer_ += '\n';
    RowDone();
  }
};

}  // namespace

void AppendCsvField(std::string& into, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    into += text;
    return;
  }
  into += '"';
  for (char c : text) {
    if (c == '"') into += '"';
    into += c;
  }
  into += '"';
}

void AppendJsonString(std::string& into, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  into += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        into += "\\\"";
        break;
      case '\\':
        into += "\\\\";
        break;
      case '\b':
        into += "\\b";
        break;
      case '\f':
        into += "\\f";
        break;
      case '\n':
        into += "\\n";
        break;
      case '\r':
        into += "\\r";
        break;
      case '\t':
        into += "\\t";
        break;
      default:
        if (u < 0x20) {
          into += "\\u00";
          into += kHex[u >> 4];
          into += kHex[u & 0xF];
        } else {
          into += c;
        }
    }
  }
  into += '"';
}

std::unique_ptr<EventPrinter> MakeEventPrinter(const std::string& format, std::ostream& out) {
  if (format == "table") return std::make_unique<TablePrinter>(out);
  if (format == "csv") return std::make_unique<CsvPrinter>(out);
  if (format == "json") return std::make_unique<JsonPrinter>(out);
  if (format == "jsonl") return std::make_unique<JsonLinesPrinter>(out);
  return nullptr;
}

}  // namespace qelhost
