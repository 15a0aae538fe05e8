/*
 * Builds the topics and the JSON event body as pure functions. Prefix and site are joined
 * unchecked, so they must already have passed the configuration's topic-level checks.
 */
#include "uplink/uplink_messages.h"

#include <optional>

namespace uplink {

std::string DoorTopic(const std::string& prefix, const std::string& site, unsigned int data_id, const char* leaf) {
  return prefix + "/" + site + "/door/" + std::to_string(data_id) + "/" + leaf;
}

std::string PresenceTopic(const std::string& prefix, const std::string& site) {
  return prefix + "/" + site + "/status";
}

namespace {

// The cast selects one Json::Value constructor; a bare long long can be ambiguous where Int64 is
// long.
Json::Value FieldJson(long long value) { return static_cast<Json::Int64>(value); }
Json::Value FieldJson(const std::string& value) { return value; }
// No value becomes JSON null, so the key stays present.
Json::Value FieldJson(const std::optional<std::string>& value) { return value ? Json::Value(*value) : Json::Value(); }

}  // namespace

Json::Value EventJson(const StoredEvent& row, const std::string& site) {
  Json::Value j(Json::objectValue);
  qelhost::ForEachEventField(
      row, [&j](const qelhost::EventColumn& column, const auto& value) { j[column.name] = FieldJson(value); });
  j["site"] = site;
  return j;
}

}  // namespace uplink
