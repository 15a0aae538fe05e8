#include "remote/remote_checks.h"

#include <stdexcept>

#include "remote/client_keys.h"
#include "remote/ed25519_key.h"

namespace remote {

std::vector<std::string> KeyFileProblems(const RemoteConfig& config) {
  std::vector<std::string> problems;
  try {
    PrivateKey::FromFile(config.unit_key);
  } catch (const KeyError& e) {
    problems.push_back(std::string("commands.unit_key: ") + e.what());
  }
  // Client by client, so that every unusable file is named, not the first.
  for (const auto& client : config.clients) {
    RemoteConfig one = config;
    one.clients = {client};
    try {
      ReadClientKeys(one);
    } catch (const std::runtime_error& e) {
      problems.push_back(e.what());
    }
  }
  return problems;
}

}  // namespace remote
