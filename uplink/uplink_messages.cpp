#include "uplink/uplink_messages.h"

#include <json/writer.h>

namespace uplink {

std::string DoorTopic(const std::string& prefix, const std::string& site, unsigned int data_id, const char* leaf) {
  return prefix + "/" + site + "/door/" + std::to_string(data_id) + "/" + leaf;
}

std::string UnitTopic(const std::string& prefix, const std::string& site) { return prefix + "/" + site + "/status"; }

Json::Value EventJson(const EventRow& row, const std::string& site) {
  Json::Value j(Json::objectValue);
  j["id"] = static_cast<Json::Int64>(row.id);
  j["site"] = site;
  j["data_id"] = row.data_id;
  j["time"] = row.time ? Json::Value(*row.time) : Json::Value();
  j["channel"] = row.channel;
  j["type"] = row.type;
  j["card"] = row.card;
  j["reason"] = row.reason;
  return j;
}

std::string CompactJson(const Json::Value& value) {
  // One builder for the thread: building it costs more than a message.
  thread_local const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return b;
  }();
  return Json::writeString(builder, value);
}

}  // namespace uplink
