#pragma once

#include <cstdint>
#include <initializer_list>

#include <json/value.h>

#include "device_types/link_health.h"

namespace qelhost {

// A door's link figures as the control socket's status shows them:
//   {"state": "online", "polls": 120, "replies": 117, "timeouts": 3,
//    "garbled": 0, "readouts": 2, "clock_settings": 1,
//    "control": {"0": 4, "-1": 1}, "misses": 0,
//    "last_reply": "2024-03-05 14:07:09", "last_reply_unix": 1709647629,
//    "stale_since": null, "stale_since_unix": null,
//    "offline_since": null, "offline_since_unix": null}
// Times are the unit's local time; the _unix twins are seconds since 1970.
Json::Value LinkJson(const LinkFigures& figures);
// The _unix twin of a time: whole seconds since 1970.
std::int64_t UnixSeconds(const LinkTime& time);

// A figure of a status reply entry's "store_health" object, which the
// device writes: the first of the names it may go by that is there; null if
// none.
Json::Value StoreHealthFigure(const Json::Value& device, std::initializer_list<const char*> names);

}  // namespace qelhost
