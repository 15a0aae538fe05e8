// The manual pages and the README keep up with the code: every key of the
// configuration's tables is described in qelhost.json(5) under its parent
// object and listed in the README's key table, and every option of every
// subcommand qelhost has is in qelhost(1). A key or an option missing fails
// with its name.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/config.h"
#include "tests/support/shell_command.h"

namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Roff as the reader sees it: "\-" is "-", quotes and font changes go.
std::string PlainRoff(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '-') {
        out += '-';
        ++i;
      } else if (next == 'f' && i + 2 < text.size()) {
        i += 2;  // \fB, \fR, \fI
      } else if (next == '(' && i + 3 < text.size()) {
        i += 3;  // \(dq and the like
      } else {
        ++i;
      }
    } else if (text[i] != '"') {
      out += text[i];
    }
  }
  return out;
}

// The keys qelhost.json(5) describes, by their parent's path ("" for the
// top level under KEYS, the title of a subsection for the others): the first
// word of each .TP tag.
std::map<std::string, std::set<std::string>> DescribedKeys(const std::string& page) {
  std::map<std::string, std::set<std::string>> keys;
  const std::vector<std::string> lines = Lines(page);
  std::string parent;
  bool in_keys = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".SH ", 0) == 0) {
      in_keys = PlainRoff(line.substr(4)) == "KEYS";
      parent.clear();
    } else if (line.rfind(".SS ", 0) == 0) {
      parent = PlainRoff(line.substr(4));
    } else if (in_keys && line == ".TP" && i + 1 < lines.size()) {
      std::istringstream tag(PlainRoff(lines[i + 1]));
      std::string macro, word;
      tag >> macro >> word;
      keys[parent].insert(word);
    }
  }
  return keys;
}

std::vector<config_keys::KeyInfo> TableKeys() {
  std::vector<config_keys::KeyInfo> keys;
  qelhost::RunnerKeys().List("", keys);
  return keys;
}

TEST(ManualPages, EveryConfigurationKeyIsDescribed) {
  const std::vector<config_keys::KeyInfo> keys = TableKeys();
  ASSERT_GT(keys.size(), 20u);
  const auto described = DescribedKeys(ReadSource("docs/man/qelhost.json.5"));
  for (const config_keys::KeyInfo& key : keys) {
    const std::size_t dot = key.key.rfind('.');
    const std::string parent = dot == std::string::npos ? "" : key.key.substr(0, dot);
    const std::string leaf = dot == std::string::npos ? key.key : key.key.substr(dot + 1);
    const auto section = described.find(parent);
    EXPECT_TRUE(section != described.end() && section->second.count(leaf) != 0)
        << "docs/man/qelhost.json.5 does not describe " << key.key << " (a .TP tag " << leaf << " under "
        << (parent.empty() ? std::string("KEYS") : ".SS " + parent) << ")";
  }

  // The README's list: one row a key, under "Configuration keys".
  const std::string readme = ReadSource("README.md");
  const std::size_t start = readme.find("### Configuration keys");
  ASSERT_NE(start, std::string::npos) << "README.md has no \"Configuration keys\" section";
  const std::string list = readme.substr(start, readme.find("\n#", start + 1) - start);
  for (const config_keys::KeyInfo& key : keys) {
    EXPECT_NE(list.find("| `" + key.key + "` |"), std::string::npos)
        << "README.md's list of configuration keys has no row for " << key.key;
  }
}

// Parses CLI11's help of one command: its options ("--name") with the
// choices each offers, and its subcommands.
struct Help {
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> subcommands;
};

Help ReadHelp(const std::string& command) {
  int status = 0;
  const std::string text = RunCommand(std::string(QELHOST_EXE) + " " + command + " --help", &status);
  EXPECT_EQ(status, 0) << command;
  Help help;
  bool in_subcommands = false;
  for (const std::string& line : Lines(text)) {
    if (line.empty()) in_subcommands = false;
    if (line.rfind("Subcommands:", 0) == 0 || line.rfind("SUBCOMMANDS:", 0) == 0) {
      in_subcommands = true;
      continue;
    }
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (in_subcommands && line.rfind("  ", 0) == 0 && !first.empty()) help.subcommands.push_back(first);
    if (line.rfind("  -", 0) != 0) continue;
    std::vector<std::string> choices;
    const std::size_t open = second.find('{');
    if (open != std::string::npos) {
      std::istringstream list(second.substr(open + 1, second.find('}') - open - 1));
      for (std::string choice; std::getline(list, choice, ',');) choices.push_back(choice);
    }
    std::istringstream names(first);
    for (std::string name; std::getline(names, name, ',');) {
      if (name.rfind("--", 0) == 0 && name != "--help") help.options[name] = choices;
    }
  }
  return help;
}

TEST(ManualPages, EveryOptionOfEverySubcommandIsInQelhost1) {
  const std::string page = PlainRoff(ReadSource("docs/man/qelhost.1"));
  const Help top = ReadHelp("");
  ASSERT_GE(top.subcommands.size(), 6u);
  std::vector<std::string> commands = top.subcommands;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Help help = ReadHelp(commands[i]);
    for (const std::string& sub : help.subcommands) commands.push_back(commands[i] + " " + sub);
    const std::string name = commands[i].substr(commands[i].rfind(' ') + 1);
    EXPECT_NE(page.find(name), std::string::npos) << "docs/man/qelhost.1 does not name " << commands[i];
    for (const auto& option : help.options) {
      EXPECT_NE(page.find(option.first), std::string::npos)
          << "docs/man/qelhost.1 does not describe qelhost " << commands[i] << " " << option.first;
      for (const std::string& choice : option.second) {
        EXPECT_NE(page.find(choice), std::string::npos)
            << "docs/man/qelhost.1 does not name " << option.first << " " << choice << " of qelhost " << commands[i];
      }
    }
  }
  EXPECT_GE(commands.size(), 10u) << "ctl's own subcommands are read too";
}

}  // namespace
