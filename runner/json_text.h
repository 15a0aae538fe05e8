#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// Parses `text` as JSON into `out`. False with the reader's reason in `error`
// when it is not JSON, including nesting too deep for the reader, which
// JsonCpp reports by throwing rather than by its result. `strict` also
// refuses a key given twice in one object and anything but white space
// after the value, which the reader would otherwise drop without a word.
bool ParseJsonText(const std::string& text, Json::Value& out, std::string& error, bool strict = false);
// The same, and the text must be a JSON object.
bool ParseJsonObject(const std::string& text, Json::Value& out, std::string& error);

}  // namespace qelhost
