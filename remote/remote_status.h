#pragma once

#include <string>

#include <json/value.h>

#include "remote/remote_commands.h"

namespace remote {

// Network commands as the runner's status shows them.
struct RemoteStatus {
  RemoteFigures figures;
  std::string unit_key;  // the unit's public key's fingerprint
};

// {"received", "accepted", "refused", "dropped", "last_refusal" (null
// before the first), "unit_key"}: the status reply's "commands".
Json::Value RemoteStatusJson(const RemoteStatus& status);
// "commands: 12 received, 10 accepted, 2 refused, 0 dropped, unit key
// 3f2a...; last refusal: central-1: signature: ...", from that object (what
// `ctl status` received).
std::string RemoteStatusLine(const Json::Value& commands);

}  // namespace remote
