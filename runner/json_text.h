#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// Parses `text` as JSON into `out`. False with the reader's reason in `error`
// when it is not JSON, including nesting too deep for the reader, which
// JsonCpp reports by throwing rather than by its result.
bool ParseJsonText(const std::string& text, Json::Value& out, std::string& error, bool reject_duplicate_keys = false);
// The same, and the text must be a JSON object.
bool ParseJsonObject(const std::string& text, Json::Value& out, std::string& error);

// One line of compact JSON, UTF-8 kept as it is.
std::string CompactJson(const Json::Value& value);

}  // namespace qelhost
