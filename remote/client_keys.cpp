#include "remote/client_keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/config_keys.h"

namespace remote {

std::map<std::string, PublicKey> ReadClientKeys(const RemoteConfig& config) {
  std::map<std::string, PublicKey> keys;
  for (const auto& entry : config.clients) {
    const std::string key = config_keys::Join("commands.clients", entry.first);
    const std::string file = config.ClientKeyFile(entry.first);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      throw RemoteConfigError(key + ": its key file " + file + " cannot be read: " + std::strerror(errno));
    }
    try {
      keys.emplace(entry.first, PublicKey::FromFile(file));
    } catch (const KeyError& e) {
      throw KeyError(key + ": " + e.what());
    }
  }
  return keys;
}

}  // namespace remote
