#include "remote/strict_json.h"

#include <cstddef>
#include <memory>
#include <string>

#include <json/reader.h>

namespace remote {
namespace {

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool JsonNumber(const std::string& token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t start = i;
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && token[start] == '0')) return false;
  if (i < token.size() && token[i] == '.' && (++i, digits() == 0)) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// What JsonCpp's strict mode still lets through and JSON has not: a comment
// between tokens, a raw control character in a string, numbers such as
// "01", "1." or a lone "-" (read as 0). "" when there is none.
std::string LexicalFault(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      else if (static_cast<unsigned char>(c) < 0x20)
        return "a control character inside a string";
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return "a comment";
    } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::string token = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (!JsonNumber(token)) return "the number \"" + token.substr(0, 24) + "\"";
      i += token.size() - 1;
    }
  }
  return "";
}

}  // namespace

bool ParseJsonObject(const std::string& text, Json::Value& object, std::string& problem) {
  const std::string fault = LexicalFault(text);
  if (!fault.empty()) {
    problem = "not JSON: " + fault;
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["allowSpecialFloats"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &object, &problem)) {
    // JsonCpp's text is "* Line 1, Column 4\n  Syntax error: ...": one line
    // is enough for a reply.
    for (char& c : problem)
      if (c == '\n') c = ' ';
    problem = "not JSON: " + problem.substr(0, 200);
    return false;
  }
  if (!object.isObject()) {
    problem = "not a JSON object";
    return false;
  }
  return true;
}

}  // namespace remote
