#include <exception>
#include <string>

#include <json/reader.h>

#include "door/door_tavo.h"

// The request text as both kinds of control request read it: the dispatch
// (control_requests.cpp) parses it, and the door opening and the card-list
// requests (card_list.cpp) read their values as text. Kept apart so that the
// card-list requests, which the dispatch calls, do not call back into it.

bool DoorTavo::ReadableAsText(const Json::Value& value) { return !value.isArray() && !value.isObject(); }

bool DoorTavo::ParseRequest(const void* in, int in_len, Json::Value& root) {
  if (in_len < 0 || (in == nullptr && in_len > 0)) return false;
  const char* begin = static_cast<const char*>(in);
  const std::string text = in_len > 0 ? std::string(begin, static_cast<std::size_t>(in_len)) : std::string();
  try {
    Json::Reader reader;  // default features, comments collected
    return reader.parse(text.data(), text.data() + text.size(), root, true);
  } catch (const std::exception&) {
    // The reader gives up on very deep nesting by throwing; that text is not
    // a request either.
    return false;
  }
}
