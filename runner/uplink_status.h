#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "runner/runner_status.h"
#include "uplink/uplink.h"

namespace qelhost {

// The uplink's figures as the control socket's status shows them:
//   {"connected": true, "acked_id": 1042, "backlog": 3, "lag_s": 0.4,
//    "backlog_by_door": {"17": 3}, "published": 1045, "acknowledged": 1042,
//    "connects": 2, "last_error": null}
Json::Value UplinkJson(const uplink::UplinkFigures& figures);
// How many of the door's events wait for the broker: 0 for a door with none.
std::int64_t DoorBacklog(const uplink::UplinkFigures& figures, unsigned int data_id);
// The part of that object one door's status entry carries: its own backlog
// (`own_backlog`) beside the unit's figures.
Json::Value DoorUplinkJson(const uplink::UplinkFigures& figures, std::int64_t own_backlog);
// "uplink: connected, acknowledged up to event 1042, backlog 3 event(s), lag 0.4 s",
// from a status reply's "uplink" object (what `ctl status` received).
std::string UplinkStatusLine(const Json::Value& uplink);
// The figures in the Prometheus text format (qelhost_uplink_*).
std::string UplinkMetricsText(const uplink::UplinkFigures& figures);
// Each door of the status as its status topic shows it: the uplink's
// door-state callback.
std::vector<uplink::DoorState> UplinkDoorStates(const RunnerStatus& status);

}  // namespace qelhost
