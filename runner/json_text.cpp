/*
 * Turns JsonCpp's ways of failing, a false result or an exception, into one false with a trimmed
 * reason; ParseJsonObject builds on ParseJsonText.
 */
#include "runner/json_text.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace qelhost {

bool ParseJsonText(const std::string& text, Json::Value& out, std::string& error, bool strict) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["rejectDupKeys"] = strict;
  builder["failIfExtra"] = strict;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    // A throw skips the assignment, so `parsed` stays false.
    parsed = reader->parse(text.data(), text.data() + text.size(), &out, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return parsed;
}

bool ParseJsonObject(const std::string& text, Json::Value& out, std::string& error) {
  // Parsed without `strict`: repeated keys and trailing text pass here. On a non-object, `out`
  // still holds the parsed value.
  if (!ParseJsonText(text, out, error)) return false;
  if (!out.isObject()) {
    error = "expected a JSON object";
    return false;
  }
  return true;
}

}  // namespace qelhost
