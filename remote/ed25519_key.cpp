#include "remote/ed25519_key.h"

namespace remote {

struct KeyHandle {};

PublicKey PublicKey::FromPem(const std::string&) { throw KeyError("keys: not built yet"); }
PublicKey PublicKey::FromFile(const std::string&) { throw KeyError("keys: not built yet"); }
bool PublicKey::Verify(const std::string&, const std::string&) const { return false; }
std::string PublicKey::Pem() const { return ""; }
std::string PublicKey::Fingerprint() const { return ""; }

PrivateKey PrivateKey::Generate() { throw KeyError("keys: not built yet"); }
PrivateKey PrivateKey::FromFile(const std::string&) { throw KeyError("keys: not built yet"); }
std::string PrivateKey::Sign(const std::string&) const { return ""; }
PublicKey PrivateKey::Public() const { throw KeyError("keys: not built yet"); }
void PrivateKey::Write(const std::string&, const std::string&, bool) const { throw KeyError("keys: not built yet"); }

std::string Base64Encode(const std::string&) { return ""; }
std::optional<std::string> Base64Decode(const std::string&) { return std::nullopt; }

}  // namespace remote
