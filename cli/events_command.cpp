#include "cli/events_command.h"

#include <cctype>
#include <clocale>
#include <cwchar>
#include <filesystem>
#include <vector>

#include <json/value.h>

#include "device_types/door/event_reader.h"
#include "runner/config.h"
#include "runner/event_db.h"
#include "runner/json_text.h"

namespace qelhost {
namespace {

constexpr int kReadErrorExit = 1;
constexpr int kUsageExit = 2;
const char* const kColumns[] = {"id", "data_id", "EventTime", "ReaderChannel", "EventType", "CardNo", "Reason"};
constexpr std::size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

// A row's cells as text; a NULL EventTime is empty.
std::vector<std::string> Cells(const EventRow& row) {
  return {std::to_string(row.id),
          std::to_string(row.data_id),
          row.EventTime,
          std::to_string(row.ReaderChannel),
          std::to_string(row.EventType),
          row.CardNo,
          row.Reason};
}

// Columns a terminal gives the UTF-8 text: the Chinese reasons take two
// each. Bytes that do not decode count one.
std::size_t DisplayWidth(const std::string& text) {
  std::mbstate_t state{};
  std::size_t width = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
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

void PrintTable(const std::vector<EventRow>& rows, std::ostream& out) {
  // wcwidth needs a UTF-8 character type; the texts are UTF-8 whatever the
  // operator's locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back(std::begin(kColumns), std::end(kColumns));
  for (const EventRow& row : rows) {
    lines.push_back(Cells(row));
    if (row.time_null) lines.back()[2] = "NULL";
  }
  std::vector<std::size_t> widths(kColumnCount, 0);
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < kColumnCount; ++i) widths[i] = std::max(widths[i], DisplayWidth(line[i]));
  }
  for (const auto& line : lines) {
    std::string text;
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      if (i > 0) text += "  ";
      text += line[i];
      // No padding after the last column.
      if (i + 1 < kColumnCount) text.append(widths[i] - DisplayWidth(line[i]), ' ');
    }
    out << text << '\n';
  }
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled; records end with CRLF.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void PrintCsv(const std::vector<EventRow>& rows, std::ostream& out) {
  auto print = [&out](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) out << (i > 0 ? "," : "") << CsvField(cells[i]);
    out << "\r\n";
  };
  print(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
  for (const EventRow& row : rows) print(Cells(row));
}

// One object a line, its members in the table's column order.
void PrintJson(const std::vector<EventRow>& rows, std::ostream& out) {
  out << "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const EventRow& row = rows[r];
    const Json::Value values[] = {Json::Value(static_cast<Json::Int64>(row.id)),
                                  Json::Value(static_cast<Json::Int64>(row.data_id)),
                                  row.time_null ? Json::Value() : Json::Value(row.EventTime),
                                  Json::Value(static_cast<Json::Int64>(row.ReaderChannel)),
                                  Json::Value(static_cast<Json::Int64>(row.EventType)),
                                  Json::Value(row.CardNo),
                                  Json::Value(row.Reason)};
    out << (r > 0 ? ",\n  {" : "\n  {");
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      out << (i > 0 ? ", " : "") << CompactJson(Json::Value(kColumns[i])) << ": " << CompactJson(values[i]);
    }
    out << "}";
  }
  out << (rows.empty() ? "]\n" : "\n]\n");
}

}  // namespace

std::string TimeBound(const std::string& text, bool upper) {
  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", character by
  // character: 'd' a digit, anything else itself.
  static const std::string kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::string();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::string();
  }
  auto number = [&text](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31) return std::string();
  if (text.size() >= 16 && (number(11) > 23 || number(14) > 59)) return std::string();
  if (text.size() == 19 && number(17) > 59) return std::string();
  const std::string first = " 00:00:00", last = " 23:59:59";
  return text + (upper ? last : first).substr(text.size() - 10);
}

int RunEvents(const EventsOptions& options, std::ostream& out, std::ostream& err) {
  std::string file = options.db;
  if (!options.config.empty()) {
    try {
      RunnerConfig config = LoadConfig(options.config);
      if (config.data_dir.empty()) throw ConfigError(options.config + ": data_dir: missing");
      config.ResolvePaths(std::filesystem::current_path().string());
      file = config.data_dir + "/" + kEventDatabase;
    } catch (const ConfigError& e) {
      err << "qelhost events: " << e.what() << std::endl;
      return kUsageExit;
    }
  }
  EventFilter filter;
  filter.by_time = true;
  filter.data_id = options.data_id;
  filter.limit = options.limit;
  auto bound = [&err](const std::string& text, bool upper, const char* option, std::string& into) {
    if (text.empty()) return true;
    into = TimeBound(text, upper);
    if (!into.empty()) return true;
    err << "qelhost events: " << option << ": \"" << text << "\" is not a time of the form YYYY-MM-DD[ HH:MM[:SS]]"
        << std::endl;
    return false;
  };
  if (!bound(options.since, false, "--since", filter.since) || !bound(options.until, true, "--until", filter.until)) {
    return kUsageExit;
  }
  std::vector<EventRow> rows;
  try {
    rows = QueryEvents(file, filter);
  } catch (const EventReadError& e) {
    err << "qelhost events: " << e.what() << std::endl;
    return kReadErrorExit;
  }
  if (options.format == "csv") {
    PrintCsv(rows, out);
  } else if (options.format == "json") {
    PrintJson(rows, out);
  } else {
    PrintTable(rows, out);
  }
  return 0;
}

}  // namespace qelhost
