#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// Parses `text` as JSON into `out`. False with the reader's reason in `error`
// when it is not JSON, including nesting too deep for the reader, which
// JsonCpp reports by throwing rather than by its result.
bool ParseJsonText(const std::string& text, Json::Value& out, std::string& error, bool reject_duplicate_keys = false);

}  // namespace qelhost
