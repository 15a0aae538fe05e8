/*
 * Checks single JSON values and builds the key paths and messages that go with them. The readers
 * return the value or leave through Fail, which throws KeyError, so a caller never sees a value
 * that failed its check.
 */
#include "host/config_keys.h"

namespace config_keys {

void Fail(const std::string& key, const std::string& problem) {
  throw KeyError((key.empty() ? std::string() : key + ": ") + problem);
}

std::string Join(const std::string& where, const std::string& name) {
  return where.empty() ? name : where + "." + name;
}

std::string Element(const std::string& key, std::size_t index) { return key + "[" + std::to_string(index) + "]"; }

std::string ReadText(const Json::Value& v, const std::string& key) {
  if (!v.isString() || v.asString().empty()) Fail(key, "expected a non-empty text");
  return v.asString();
}

// Both limits are allowed: with 0 to 1000, 1000 passes and 1001 throws. The type tests come first
// because asInt64 itself throws on a value it cannot convert.
long long ReadInteger(const Json::Value& v, const std::string& key, long long low, long long high) {
  // isInt64 is false above the signed 64-bit range, which is past every
  // limit a configuration uses.
  if (!v.isIntegral() || !v.isInt64() || v.asInt64() < low || v.asInt64() > high) {
    Fail(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return v.asInt64();
}

bool ReadBool(const Json::Value& v, const std::string& key) {
  if (!v.isBool()) Fail(key, "expected true or false");
  return v.asBool();
}

std::string ChoiceList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, the second follows ", " and the third " or ".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "\"" + names[i] + "\"";
  }
  return text;
}

}  // namespace config_keys
