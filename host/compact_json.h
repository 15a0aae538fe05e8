#pragma once

#include <string>

#include <json/value.h>

// One line of JSON without spaces, UTF-8 kept as it is: what the control
// socket answers and the uplink publishes.
std::string CompactJson(const Json::Value& value);
