/*
 * Ties a listening Unix socket to the file that names it. Listen drops any earlier socket, probes
 * the path, clears a dead socket file, then binds and listens. Close gives up descriptor and file
 * together. PeerAllowed takes an already connected descriptor, so it belongs between accept and
 * the first request served.
 */
#include "host/owner_socket.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Reason = OwnerSocketError::Reason;

[[noreturn]] void Fail(Reason reason, int error_number, const std::string& what) {
  throw OwnerSocketError(reason, error_number, what);
}

}  // namespace

// One byte stays free for the terminating NUL: Linux's 108-byte sun_path leaves 107.
const std::size_t OwnerSocket::kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

void OwnerSocket::Listen(const std::string& path, int backlog, bool nonblocking) {
  // Comes first so that listening again at the same path does not find this object's own socket
  // live.
  Close();
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxPathBytes) Fail(Reason::kBadPath, 0, path + ": not a usable socket path");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // lstat, not stat: a symlink is judged as itself and refused, even when it points to a socket.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Fail(Reason::kForeignFile, 0, path + " exists and is not a socket");
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) Fail(Reason::kInUse, 0, path + " is in use");
    ::unlink(path.c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) Fail(Reason::kSocket, errno, std::string("socket: ") + std::strerror(errno));
  // The mode comes from the umask at bind time. A chmod after bind would
  // leave a moment in which anyone could connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, since the umask and close calls below may change errno.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    Fail(Reason::kBind, bind_errno, "bind " + path + ": " + std::strerror(bind_errno));
  }
  if (::listen(fd, backlog) != 0) {
    const int listen_errno = errno;
    ::close(fd);
    ::unlink(path.c_str());  // ours, but no one could ever connect to it
    Fail(Reason::kListen, listen_errno, std::string("listen: ") + std::strerror(listen_errno));
  }
  // Set only after success, so Close after a failed Listen removes nothing.
  fd_ = fd;
  path_ = path;
}

void OwnerSocket::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  path_.clear();
}

bool OwnerSocket::Allowed(uid_t peer, uid_t own) { return peer == own || peer == 0; }

bool OwnerSocket::PeerAllowed(int fd, ucred& cred) {
  std::memset(&cred, 0, sizeof cred);
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && Allowed(cred.uid, ::geteuid());
}
