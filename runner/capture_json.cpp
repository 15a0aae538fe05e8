/*
 * Turns a capture's status into a JSON object, taking everything but the file name from its health
 * record.
 */
#include "runner/capture_json.h"

namespace qelhost {

Json::Value CaptureJson(const CaptureStatus& capture) {
  const PcapCapture::Health& health = capture.health;
  Json::Value v(Json::objectValue);
  v["file"] = capture.file;
  v["state"] = health.failing ? "failing" : "ok";
  v["failures"] = static_cast<Json::UInt64>(health.failures);
  v["lost_units"] = static_cast<Json::UInt64>(health.lost_units);
  // Null, not an empty string, when there is no error text.
  v["last_error"] = health.last_error.empty() ? Json::Value() : Json::Value(health.last_error);
  return v;
}

}  // namespace qelhost
