#pragma once

#include <string>

#include <json/value.h>

#include "uplink/event_outbox.h"

namespace uplink {

// Topics: <prefix>/<site>/door/<data_id>/event, .../door/<data_id>/status
// and <prefix>/<site>/status.
std::string DoorTopic(const std::string& prefix, const std::string& site, unsigned int data_id, const char* leaf);
std::string UnitTopic(const std::string& prefix, const std::string& site);

// {"id":42,"site":"north-7","data_id":17,"time":"2024-03-05 14:07:00",
//  "channel":5,"type":0,"card":"1234567","reason":"..."}: one line, UTF-8
// as stored; "time" is null when the row has none.
Json::Value EventJson(const EventRow& row, const std::string& site);
std::string CompactJson(const Json::Value& value);

}  // namespace uplink
