#include "remote/canonical_json.h"

namespace remote {

std::string CanonicalJson(const Json::Value&) { throw CanonicalFormError("canonical form: not built yet"); }

}  // namespace remote
