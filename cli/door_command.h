#pragma once

#include <ostream>
#include <string>

namespace qelhost {

// `qelhost door open`: has the runner open the door `data_id` and prints how
// its controller took it, "door 17: acknowledged" (or "refused", "no
// answer"). 0 only when acknowledged; 1 otherwise, also when the request
// failed or the runner cannot be reached.
int DoorOpen(const std::string& socket, unsigned int data_id, std::ostream& out, std::ostream& err);

}  // namespace qelhost
