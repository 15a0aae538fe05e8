#pragma once

#include <string>

#include <json/value.h>

namespace qelhost {

// The runner's status (Runner::Status) in the Prometheus text exposition
// format 0.0.4: every metric named qelhost_..., one family at a time with
// its HELP and TYPE lines, each sample labelled with the device's data_id
// and port. A figure a device does not have (no reply yet, no store health)
// is left out rather than shown as 0.
std::string MetricsText(const Json::Value& status);

// A label value with backslash, double quote and newline escaped.
std::string MetricsLabel(const std::string& value);

}  // namespace qelhost
