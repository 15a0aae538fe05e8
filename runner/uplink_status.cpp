#include "runner/uplink_status.h"

#include <fmt/core.h>

namespace qelhost {

Json::Value UplinkJson(const uplink::UplinkFigures& f) {
  Json::Value j(Json::objectValue);
  j["connected"] = f.connected;
  j["acked_id"] = static_cast<Json::Int64>(f.acked_id);
  j["backlog"] = static_cast<Json::Int64>(f.backlog);
  j["lag_s"] = f.lag_s;
  Json::Value& by_door = j["backlog_by_door"] = Json::Value(Json::objectValue);
  for (const auto& door : f.backlog_by_door)
    by_door[std::to_string(door.first)] = static_cast<Json::Int64>(door.second);
  j["published"] = static_cast<Json::UInt64>(f.published);
  j["acknowledged"] = static_cast<Json::UInt64>(f.acknowledged);
  j["connects"] = static_cast<Json::UInt64>(f.connects);
  j["last_error"] = f.last_error.empty() ? Json::Value() : Json::Value(f.last_error);
  return j;
}

Json::Value DoorUplinkJson(const Json::Value& uplink, unsigned int data_id) {
  Json::Value j(Json::objectValue);
  j["connected"] = uplink["connected"];
  j["acked_id"] = uplink["acked_id"];
  j["lag_s"] = uplink["lag_s"];
  const Json::Value& own = uplink["backlog_by_door"][std::to_string(data_id)];
  j["backlog"] = own.isNull() ? Json::Value(0) : own;
  j["backlog_unit"] = uplink["backlog"];
  return j;
}

std::string UplinkStatusLine(const Json::Value& u) {
  std::string line = fmt::format("uplink: {}, acknowledged up to event {}, backlog {} event(s), lag {:.1f} s",
                                 u["connected"].asBool() ? "connected" : "not connected", u["acked_id"].asInt64(),
                                 u["backlog"].asInt64(), u["lag_s"].asDouble());
  if (u["last_error"].isString()) line += ", last error: " + u["last_error"].asString();
  return line + "\n";
}

std::string UplinkMetricsText(const Json::Value& u) {
  if (!u.isObject()) return std::string();
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    const char* key;
  };
  const Family families[] = {
      {"uplink_connected", "gauge", "Whether the uplink is connected to its broker (1) or not (0).", "connected"},
      {"uplink_acked_event_id", "gauge", "Every event up to this id has been acknowledged by the broker.", "acked_id"},
      {"uplink_backlog_events", "gauge", "Events stored and not yet acknowledged by the broker.", "backlog"},
      {"uplink_lag_seconds", "gauge", "How long the oldest event not yet acknowledged has waited.", "lag_s"},
      {"uplink_published_total", "counter", "Event messages handed to the MQTT client.", "published"},
      {"uplink_acknowledged_total", "counter", "Event messages the broker acknowledged.", "acknowledged"},
      {"uplink_connects_total", "counter", "Connections to the broker made.", "connects"},
  };
  std::string out;
  for (const Family& f : families) {
    const Json::Value& v = u[f.key];
    const std::string value = v.isBool()       ? (v.asBool() ? "1" : "0")
                              : v.isIntegral() ? std::to_string(v.asInt64())
                                               : fmt::format("{}", v.asDouble());
    out += fmt::format("# HELP qelhost_{} {}\n# TYPE qelhost_{} {}\nqelhost_{} {}\n", f.name, f.help, f.name, f.type,
                       f.name, value);
  }
  return out;
}

std::vector<uplink::DoorState> DoorStates(const Json::Value& status) {
  std::vector<uplink::DoorState> doors;
  for (const Json::Value& d : status["devices"]) {
    uplink::DoorState door;
    door.data_id = d["data_id"].asUInt();
    door.link = d["link"]["state"].isString() ? d["link"]["state"].asString() : "stale";
    const Json::Value& state = d["door_state"];
    if (state.isIntegral()) door.door = state.asInt() == 1 ? "open" : state.asInt() == 0 ? "closed" : Json::Value();
    doors.push_back(door);
  }
  return doors;
}

}  // namespace qelhost
