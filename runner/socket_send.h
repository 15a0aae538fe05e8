#pragma once

#include <string>

namespace qelhost {

// Sends all of `data` on the connected socket `fd`, waiting as needed; false
// when the peer is gone. Never raises SIGPIPE.
bool SendAll(int fd, const std::string& data);

}  // namespace qelhost
