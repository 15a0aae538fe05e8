/*
 * Turns a door's link figures into the status reply's JSON and looks up figures in the store
 * health a device reports. LinkJson writes its keys whether or not a time is known, so readers can
 * rely on them being there.
 */
#include "runner/link_json.h"

#include <string>

#include "store/time_text.h"

namespace qelhost {
namespace {

void PutTime(Json::Value& out, const char* key, const std::optional<LinkTime>& t) {
  Json::Value text, unix;
  if (t) {
    // A time without a text form leaves `text` null while the _unix twin is still filled in.
    if (std::optional<std::string> local = store::time_to_text(t->local)) text = *local;
    unix = static_cast<Json::Int64>(UnixSeconds(*t));
  }
  out[key] = text;
  out[std::string(key) + "_unix"] = unix;
}

}  // namespace

std::int64_t UnixSeconds(const LinkTime& time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.unix.time_since_epoch()).count();
}

Json::Value LinkJson(const LinkFigures& f) {
  Json::Value out(Json::objectValue);
  out["state"] = LinkStateName(f.state);
  out["polls"] = static_cast<Json::UInt64>(f.polls);
  out["replies"] = static_cast<Json::UInt64>(f.replies);
  out["timeouts"] = static_cast<Json::UInt64>(f.timeouts);
  out["garbled"] = static_cast<Json::UInt64>(f.garbled);
  out["readouts"] = static_cast<Json::UInt64>(f.readouts);
  out["clock_settings"] = static_cast<Json::UInt64>(f.clock_settings);
  Json::Value& control = out["control"] = Json::Value(Json::objectValue);
  // JSON keys are text, so result -1 becomes "-1".
  for (const auto& entry : f.control) control[std::to_string(entry.first)] = static_cast<Json::UInt64>(entry.second);
  out["misses"] = f.misses;
  PutTime(out, "last_reply", f.last_reply);
  PutTime(out, "stale_since", f.stale_since);
  PutTime(out, "offline_since", f.offline_since);
  return out;
}

Json::Value StoreHealthFigure(const Json::Value& device, std::initializer_list<const char*> names) {
  // `device` must be an object or null, as JsonCpp refuses a lookup by key in other values. A
  // missing entry comes back null and ends at the next line.
  const Json::Value& health = device["store_health"];
  if (!health.isObject()) return Json::Value();
  for (const char* name : names) {
    // Being present decides, not the value: a null under an earlier name wins over a number under
    // a later one.
    if (health.isMember(name)) return health[name];
  }
  return Json::Value();
}

}  // namespace qelhost
