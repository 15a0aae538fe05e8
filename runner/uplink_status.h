#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "uplink/uplink.h"

namespace qelhost {

// The uplink's figures as the status shows them:
//   {"connected": true, "acked_id": 1042, "backlog": 3, "lag_s": 0.4,
//    "backlog_by_door": {"17": 3}, "published": 1045, "acknowledged": 1042,
//    "connects": 2, "last_error": null}
Json::Value UplinkJson(const uplink::UplinkFigures& figures);
// The part of that object one door's status entry carries: its own backlog
// beside the unit's figures.
Json::Value DoorUplinkJson(const Json::Value& uplink, unsigned int data_id);
// "uplink: connected, acknowledged up to event 1042, backlog 3 event(s), lag 0.4 s"
std::string UplinkStatusLine(const Json::Value& uplink);
// The figures in the Prometheus text format (qelhost_uplink_*).
std::string UplinkMetricsText(const Json::Value& uplink);
// Each door of a status reply ("devices") as its status topic shows it.
std::vector<uplink::DoorState> DoorStates(const Json::Value& status);

}  // namespace qelhost
