#pragma once

#include <string>
#include <vector>

#include "remote/remote_config.h"

namespace remote {

// What a start would refuse in the files a "commands" key names: the unit's
// key (missing, open to group or others, not an Ed25519 private key) and each
// client's key file (missing, not a public key). One text per problem, each
// starting with its key ("commands.unit_key: ...",
// "commands.clients.central-1: ...") and naming the file. Reads the keys as
// the service does, so that `check` and `run` agree; changes nothing.
std::vector<std::string> KeyFileProblems(const RemoteConfig& config);

}  // namespace remote
