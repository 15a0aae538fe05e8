#pragma once

#include <map>
#include <string>

#include "remote/ed25519_key.h"
#include "remote/remote_config.h"

namespace remote {

// The public key of each configured client, read from
// "<clients_dir>/<name>.pub". A file in the folder for a name that is not
// configured is never read, so dropping a client from the configuration
// revokes it whatever is left on disk.
//
// Throws RemoteConfigError for a client whose file is missing and KeyError
// for one that cannot be used; both name the client's key and the file.
std::map<std::string, PublicKey> ReadClientKeys(const RemoteConfig& config);

}  // namespace remote
