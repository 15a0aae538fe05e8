#pragma once

#include <string>

#include <json/value.h>

namespace remote {

// `text` as one JSON object, read strictly: nothing after it, no member
// name twice, no NaN or infinity, no comment, no raw control character in a
// string, every number as JSON spells it. False with `problem` ("not JSON:
// ..." or "not a JSON object") for anything else.
bool ParseJsonObject(const std::string& text, Json::Value& object, std::string& problem);

}  // namespace remote
