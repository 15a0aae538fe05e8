#include "remote/operation_args.h"

namespace remote {

std::variant<OperationArgs, Refusal> ReadOperationArgs(const std::string&, const Json::Value&, int) {
  return Refusal{"bad_field", "args: not built yet"};
}

DoorSelection NamedDoors(const OperationArgs&) { return {}; }

}  // namespace remote
