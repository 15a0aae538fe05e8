/*
 * Renders one set of uplink figures for several readers: JSON for the unit or a single door, a
 * line of text, and Prometheus metrics. The text line is made from the JSON object, not from the
 * figures, so a key renamed or retyped in UplinkJson must change in UplinkStatusLine too. A
 * separate conversion turns the runner's device status into door states for the uplink. No state
 * is kept between calls.
 */
#include "runner/uplink_status.h"

#include <fmt/core.h>

#include "runner/prometheus_text.h"

namespace qelhost {

Json::Value UplinkJson(const uplink::UplinkFigures& f) {
  Json::Value j(Json::objectValue);
  j["connected"] = f.connected;
  j["acked_id"] = static_cast<Json::Int64>(f.acked_id);
  j["backlog"] = static_cast<Json::Int64>(f.backlog);
  j["lag_s"] = f.lag_s;
  // Starting from an empty object gives {} rather than null when no door has a backlog. Door
  // numbers become strings because JSON keys must be.
  Json::Value& by_door = j["backlog_by_door"] = Json::Value(Json::objectValue);
  for (const auto& door : f.backlog_by_door)
    by_door[std::to_string(door.first)] = static_cast<Json::Int64>(door.second);
  j["published"] = static_cast<Json::UInt64>(f.published);
  j["acknowledged"] = static_cast<Json::UInt64>(f.acknowledged);
  j["connects"] = static_cast<Json::UInt64>(f.connects);
  // No error is null, not an empty string; UplinkStatusLine relies on this to leave the error part
  // out.
  j["last_error"] = f.last_error.empty() ? Json::Value() : Json::Value(f.last_error);
  return j;
}

std::int64_t DoorBacklog(const uplink::UplinkFigures& f, unsigned int data_id) {
  const auto own = f.backlog_by_door.find(data_id);
  return own == f.backlog_by_door.end() ? 0 : own->second;
}

// Here "backlog" is the door's own count and "backlog_unit" the whole unit's, whereas in
// UplinkJson "backlog" is the unit's.
Json::Value DoorUplinkJson(const uplink::UplinkFigures& f, std::int64_t own_backlog) {
  Json::Value j(Json::objectValue);
  j["connected"] = f.connected;
  j["acked_id"] = static_cast<Json::Int64>(f.acked_id);
  j["lag_s"] = f.lag_s;
  j["backlog"] = static_cast<Json::Int64>(own_backlog);
  j["backlog_unit"] = static_cast<Json::Int64>(f.backlog);
  return j;
}

std::string UplinkStatusLine(const Json::Value& u) {
  std::string line = fmt::format("uplink: {}, acknowledged up to event {}, backlog {} event(s), lag {:.1f} s",
                                 u["connected"].asBool() ? "connected" : "not connected", u["acked_id"].asInt64(),
                                 u["backlog"].asInt64(), u["lag_s"].asDouble());
  if (u["last_error"].isString()) line += ", last error: " + u["last_error"].asString();
  return line + "\n";
}

std::string UplinkMetricsText(const uplink::UplinkFigures& f) {
  // Values arrive already as text, so the integer counters keep all their digits instead of
  // passing through a double.
  auto one = [](const char* name, const char* type, const char* help, std::string value) {
    return PrometheusFamily{name, type, help, {PrometheusSample{{}, std::move(value)}}};
  };
  return PrometheusText({
      one("qelhost_uplink_connected", "gauge", "Whether the uplink is connected to its broker (1) or not (0).",
          f.connected ? "1" : "0"),
      one("qelhost_uplink_acked_event_id", "gauge", "Every event up to this id has been acknowledged by the broker.",
          std::to_string(f.acked_id)),
      one("qelhost_uplink_backlog_events", "gauge", "Events stored and not yet acknowledged by the broker.",
          std::to_string(f.backlog)),
      one("qelhost_uplink_lag_seconds", "gauge", "How long the oldest event not yet acknowledged has waited.",
          PrometheusNumber(f.lag_s)),
      one("qelhost_uplink_published_total", "counter", "Event messages handed to the MQTT client.",
          std::to_string(f.published)),
      one("qelhost_uplink_acknowledged_total", "counter", "Event messages the broker acknowledged.",
          std::to_string(f.acknowledged)),
      one("qelhost_uplink_connects_total", "counter", "Connections to the broker made.", std::to_string(f.connects)),
  });
}

std::vector<uplink::DoorState> UplinkDoorStates(const RunnerStatus& status) {
  std::vector<uplink::DoorState> doors;
  for (const DeviceStatus& d : status.devices) {
    uplink::DoorState door;
    door.data_id = d.data_id;
    door.link = LinkStateName(d.link.state);
    // A block without door_state yields null here, which is not integral, so door.door keeps its
    // default.
    const Json::Value& state = d.block.fields["door_state"];
    // 1 is open and 0 closed; another integer is passed on as null rather than guessed.
    if (state.isIntegral()) door.door = state.asInt() == 1 ? "open" : state.asInt() == 0 ? "closed" : Json::Value();
    doors.push_back(door);
  }
  return doors;
}

}  // namespace qelhost
