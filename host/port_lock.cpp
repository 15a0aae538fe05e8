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

namespace {

bool IsPtySlave(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Linux's pty slaves: the Unix 98 ones (/dev/pts/N, majors 136 to 143)
  // and the old BSD ones (major 3).
  const unsigned int number = major(st.st_rdev);
  return (number >= 136 && number <= 143) || number == 3;
}

}  // namespace

void ClaimPort(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      throw TtyError("cannot lock serial port " + path + ": " + std::strerror(error));
    }
    throw TtyError(PortInUse(path) + ": one runner per line (a second one would garble the first one's exchanges)");
  }
  // Refuses every further open but root's; the lock above covers root. A
  // pty keeps the flag for as long as its master is open, past the death of
  // a runner that could not give it back (killed by the watchdog), and would
  // refuse the restarted one: there the lock alone claims the line.
  if (IsPtySlave(fd)) return;
  if (::ioctl(fd, TIOCEXCL) != 0) {
    throw TtyError("cannot claim serial port " + path + " exclusively: " + std::strerror(errno));
  }
}

void ReleasePort(int fd) {
  // Nothing to do about a failure: the descriptor is closed next either way.
  (void)::ioctl(fd, TIOCNXCL);
}
