#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "remote/ed25519_key.h"
#include "remote/remote_protocol.h"

namespace qelhost {

// What a message on the reply topic is to the request `id` of `client` to
// `site`: the reply to it, a forgery (it does not parse, or does not verify
// with the unit's key: reported and ignored), or someone else's (another
// request's, or another site's: ignored).
struct ReplyCheck {
  enum Verdict { kOurs, kForged, kOther } verdict = kOther;
  std::optional<remote::Reply> reply;  // when kOurs
  std::string error;                   // when kForged
};
ReplyCheck CheckReply(const std::string& payload, const remote::PublicKey& unit_key, const std::string& site,
                      const std::string& client, const std::string& id);

// Prints a verified reply for people: the outcome line, then a line per
// door or card; with `json`, the reply object as one line instead. Gives the
// exit code its outcome means (remote_command.h).
int PrintReply(const remote::Reply& reply, bool json, std::ostream& out);

}  // namespace qelhost
