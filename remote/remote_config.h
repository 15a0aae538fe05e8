#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "host/config_keys.h"

namespace remote {

// A wrong "commands" object; the text starts with the key, e.g.
// "commands.clients.central-1.doors: expected \"all\" or a list of data ids".
class RemoteConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one client may do. Everything not granted is refused.
struct ClientGrant {
  std::set<std::string> operations;  // names from kOperations
  bool all_doors = false;
  std::set<unsigned int> doors;  // data ids, when not all_doors
  int rate_per_minute = 30;      // requests; a burst of as many
};

// The "commands" key of the runner's configuration. Without it the unit
// takes no commands and subscribes to nothing.
//   {"unit_key": "commands/unit.key", "clients_dir": "commands/clients",
//    "window_s": 60, "max_request_bytes": 262144, "max_wait_s": 600,
//    "clients": {"central-1": {"operations": ["door.open", "status"],
//                              "doors": [17, 18], "rate_per_minute": 30}}}
// Each client's public key is "<clients_dir>/<name>.pub". Relative paths are
// taken against the configuration file's folder.
struct RemoteConfig {
  std::string unit_key = "commands/unit.key";
  std::string clients_dir = "commands/clients";
  int window_s = 60;                       // issued_at may be this far either side of the unit's clock
  std::size_t max_request_bytes = 262144;  // a payload over it is refused unread
  int max_wait_s = 600;                    // the most a request's "wait_s" may ask
  std::map<std::string, ClientGrant> clients;

  void ResolvePaths(const std::string& base);
  std::string ClientKeyFile(const std::string& client) const;  // clients_dir + "/" + client + ".pub"
};

// The keys of "commands" and what a reload does with each: the clients,
// their grants and keys, the window and the limits are applied live (a
// revoked client is refused from the reload on); the unit's key takes a
// restart.
const config_keys::KeyTable<RemoteConfig>& RemoteKeys();

// Throws RemoteConfigError.
RemoteConfig ParseRemoteConfig(const Json::Value& object);

}  // namespace remote
