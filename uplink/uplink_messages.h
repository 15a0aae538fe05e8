#pragma once

#include <string>

#include <json/value.h>

#include "uplink/event_outbox.h"

namespace uplink {

// Topics: <prefix>/<site>/door/<data_id>/event, .../door/<data_id>/status
// and <prefix>/<site>/status, the presence topic: "online" or "offline",
// whether this runner's uplink is connected to the broker.
std::string DoorTopic(const std::string& prefix, const std::string& site, unsigned int data_id, const char* leaf);
std::string PresenceTopic(const std::string& prefix, const std::string& site);

// An event as the unit writes it everywhere (see docs/events.md): every
// column of the table under its own name, plus the configured "site":
// {"CardNo":"1234567","EventTime":"2024-03-05 14:07:00","EventType":1,
//  "ReaderChannel":5,"Reason":"...","data_id":17,"id":42,"site":"north-7"};
// UTF-8 as stored, "EventTime" null when the row has none.
Json::Value EventJson(const StoredEvent& row, const std::string& site);

}  // namespace uplink
