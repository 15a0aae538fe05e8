#include "host/port_lock.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/tty_line.h"

std::string PortLockHolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  std::ifstream locks("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters read "1: -> FLOCK ...".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, file;
    if (!(in >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) || inode != st.st_ino) continue;
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    return "PID " + pid + (name.empty() ? "" : " (" + name + ")");
  }
  return "";
}

std::string PortInUse(const std::string& path) {
  const std::string holder = PortLockHolder(path);
  return "serial port " + path + " is in use by another program" + (holder.empty() ? "" : " (" + holder + ")");
}

void ClaimPort(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      throw TtyError("cannot lock serial port " + path + ": " + std::strerror(error));
    }
    throw TtyError(PortInUse(path) + ": one runner per line (a second one would garble the first one's exchanges)");
  }
  // Refuses every further open but root's; the lock above covers root.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    throw TtyError("cannot claim serial port " + path + " exclusively: " + std::strerror(errno));
  }
}

void ReleasePort(int fd) {
  // Nothing to do about a failure: the descriptor is closed next either way.
  (void)::ioctl(fd, TIOCNXCL);
}
