/*
 * Makes files and folders with exact modes by setting the mode again after creation, since the
 * umask cuts what open and mkdir are given.
 */
#include "host/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

int OpenPrivateFile(const std::string& path, int flags) {
  if ((flags & O_CREAT) != 0) {
    // With O_EXCL, success means this call created the file, so fchmod never touches one that was
    // there.
    const int fd = ::open(path.c_str(), flags | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
      // The umask may have taken bits away; fchmod is not subject to it.
      if (::fchmod(fd, kPrivateFileMode) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
      }
      return fd;
    }
    // An existing file falls through to a plain open, unless the caller asked for O_EXCL.
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
  }
  return ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
}

void MakePrivateDirectories(const std::string& path, std::error_code& ec) {
  ec.clear();
  std::vector<std::filesystem::path> missing;
  // For a/b/c with only a present, this collects a/b/c, then a/b; the reverse loop makes parents
  // first.
  for (std::filesystem::path p = std::filesystem::path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
    std::error_code exists_ec;
    if (std::filesystem::exists(p, exists_ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return;
    }
    if (::chmod(it->c_str(), kPrivateDirectoryMode) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return;
    }
  }
}
