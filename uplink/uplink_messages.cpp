#include "uplink/uplink_messages.h"

#include <memory>
#include <sstream>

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
  // One writer for the thread: making one costs more than a message.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace uplink
