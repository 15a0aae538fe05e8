// The event table's name and its column names appear as text (a string
// literal: SQL, a JSON key, a header) in the host's product code only in its
// one home, device_types/door/event_table.{h,cpp}; everything else takes
// them from there. The plug-in's side (door/, door/event/) is the mapping's
// own home and is not read; comments and C++ names (members named like the
// columns) are not texts.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Literal {
  int line;
  std::string text;
};

bool IdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Every string literal of C++ source `source` with the line it starts on,
// raw strings too; comments and character literals skipped.
std::vector<Literal> StringLiterals(const std::string& source) {
  std::vector<Literal> literals;
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = source.size();
  auto advance_to = [&](std::size_t to) {
    for (; i < to && i < n; ++i) line += source[i] == '\n';
  };
  while (i < n) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (source.compare(i, 2, "//") == 0) {
      advance_to(source.find('\n', i) == std::string::npos ? n : source.find('\n', i));
    } else if (source.compare(i, 2, "/*") == 0) {
      const std::size_t end = source.find("*/", i + 2);
      advance_to(end == std::string::npos ? n : end + 2);
    } else if (c == '"' && i > 0 && source[i - 1] == 'R' &&
               (i < 2 || !IdentifierChar(source[i - 2]) || source[i - 2] == '8' || source[i - 2] == 'u' ||
                source[i - 2] == 'U' || source[i - 2] == 'L')) {
      // R"delimiter( ... )delimiter"
      const std::size_t open = source.find('(', i);
      const std::string close = ")" + source.substr(i + 1, open - i - 1) + "\"";
      const std::size_t end = source.find(close, open);
      const std::size_t stop = end == std::string::npos ? n : end + close.size();
      literals.push_back({line, source.substr(open + 1, (end == std::string::npos ? n : end) - open - 1)});
      advance_to(stop);
    } else if (c == '"' || c == '\'') {
      // A quote after a digit inside a number is a digit separator.
      if (c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(source[i - 1])) != 0 && i + 1 < n &&
          std::isxdigit(static_cast<unsigned char>(source[i + 1])) != 0) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && source[j] != c && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
      if (c == '"') literals.push_back({line, source.substr(i + 1, j - i - 1)});
      advance_to(j + 1);
    } else {
      ++i;
    }
  }
  return literals;
}

// The names, each a whole word of the text (an underscore joins, so the
// index "hxwpa31_event_CardNo_i" names both the table and a column).
const char* const kNames[] = {"hxwpa31_event", "EventTime", "ReaderChannel", "EventType", "CardNo", "Reason"};

bool WordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

struct Hit {
  std::string file;
  int line;
  std::string name;
};

std::vector<Hit> NamesIn(const std::string& file, const std::string& source) {
  std::vector<Hit> hits;
  for (const Literal& literal : StringLiterals(source)) {
    const std::string& text = literal.text;
    for (const std::string name : kNames) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        if ((at > 0 && WordCharacter(text[at - 1])) || (after < text.size() && WordCharacter(text[after]))) continue;
        hits.push_back({file, literal.line, name});
      }
    }
  }
  return hits;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EventTableNames, TheScanFindsTextsAndSkipsCommentsAndCode) {
  const std::string source =
      "// EventTime in a comment\n"
      "/* CardNo\n   Reason */ int CardNo = 0;\n"
      "const char* a = \"SELECT \\\"EventTime\\\" FROM x\";\n"
      "char q = '\"'; const char* b = \"EventTypes\";\n"
      "const char* c = R\"x(ReaderChannel)\" )x\";\n"
      "long big = 1'000'000; const char* d = \"hxwpa31_event_CardNo_i\";\n";
  std::vector<std::string> found;
  for (const Hit& hit : NamesIn("f.cpp", source)) found.push_back(std::to_string(hit.line) + " " + hit.name);
  EXPECT_EQ(found, (std::vector<std::string>{"4 EventTime", "6 ReaderChannel", "7 hxwpa31_event", "7 CardNo"}));
}

TEST(EventTableNames, AppearInTheHostsProductCodeOnlyInTheEventTableModule) {
  const fs::path root = QEL_SOURCE_DIR;
  const fs::path home_header = root / "device_types/door/event_table.h";
  const fs::path home_source = root / "device_types/door/event_table.cpp";
  // The host side: the framework's implementation and every host folder.
  std::vector<fs::path> files;
  for (const char* folder :
       {"host", "store", "device_types", "cards", "runner", "cli", "demo", "uplink", "sim", "framework"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      const bool host_side = std::string(folder) == "framework" ? ext == ".cpp" : ext == ".cpp" || ext == ".h";
      if (entry.is_regular_file() && host_side) files.push_back(entry.path());
    }
  }
  ASSERT_GT(files.size(), 50u) << "the host's folders were not found under " << root;
  bool home_seen = false;
  for (const fs::path& file : files) {
    const std::vector<Hit> hits = NamesIn(fs::relative(file, root).string(), Read(file));
    if (file == home_header || file == home_source) {
      home_seen = home_seen || !hits.empty();
      continue;
    }
    for (const Hit& hit : hits) {
      ADD_FAILURE() << hit.file << ":" << hit.line << ": names \"" << hit.name
                    << "\" of the event table in a text; take it from device_types/door/event_table.h";
    }
  }
  // The scan sees the names where they are meant to be.
  EXPECT_TRUE(home_seen) << "no name found in " << home_header << " or " << home_source;
}

}  // namespace
