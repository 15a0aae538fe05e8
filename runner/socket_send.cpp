/*
 * Repeats send until the whole string is out, since one call may take only part: 600 of 1000 bytes
 * leaves 400 for the next pass.
 */
#include "runner/socket_send.h"

#include <sys/socket.h>

#include <cerrno>

namespace qelhost {

bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qelhost
