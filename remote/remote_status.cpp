/*
 * Carries the command counters in two steps: the figures become a JSON object, and the text line
 * is built from that object alone, so it can be printed where only the JSON is at hand.
 */
#include "remote/remote_status.h"

namespace remote {

Json::Value RemoteStatusJson(const RemoteStatus& status) {
  Json::Value json(Json::objectValue);
  json["received"] = static_cast<Json::UInt64>(status.figures.received);
  json["accepted"] = static_cast<Json::UInt64>(status.figures.accepted);
  json["refused"] = static_cast<Json::UInt64>(status.figures.refused);
  json["dropped"] = static_cast<Json::UInt64>(status.figures.dropped);
  json["last_refusal"] =
      status.figures.last_refusal.empty() ? Json::Value(Json::nullValue) : Json::Value(status.figures.last_refusal);
  json["unit_key"] = status.unit_key;
  return json;
}

std::string RemoteStatusLine(const Json::Value& c) {
  std::string line = "commands: " + std::to_string(c["received"].asUInt64()) + " received, " +
                     std::to_string(c["accepted"].asUInt64()) + " accepted, " +
                     std::to_string(c["refused"].asUInt64()) + " refused, " + std::to_string(c["dropped"].asUInt64()) +
                     " dropped, unit key " + c["unit_key"].asString();
  // RemoteStatusJson writes null while last_refusal is empty, so this test is what leaves the
  // suffix out before the first refusal.
  if (c["last_refusal"].isString()) line += "; last refusal: " + c["last_refusal"].asString();
  return line + "\n";
}

}  // namespace remote
