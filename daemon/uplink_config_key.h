#pragma once

#include <string>

#include <json/value.h>

#include "uplink/uplink_config.h"

namespace qelhost {

// The "uplink" key of the configuration file `source`; throws ConfigError
// naming the file and the key.
uplink::UplinkConfig ParseUplinkKey(const Json::Value& value, const std::string& source);

}  // namespace qelhost
