/*
 * Turns one JSON value into an uplink configuration, rethrowing its parse error as ConfigError
 * with the source in front.
 */
#include "daemon/uplink_config_key.h"

#include "daemon/config.h"

namespace qelhost {

uplink::UplinkConfig ParseUplinkKey(const Json::Value& value, const std::string& source) {
  try {
    return uplink::ParseUplinkConfig(value);
  } catch (const uplink::UplinkConfigError& e) {
    throw ConfigError(source + ": " + e.what());
  }
}

}  // namespace qelhost
