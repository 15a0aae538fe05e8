/*
 * Puts a path or a small file system into a failing state for as long as an object lives, and
 * undoes it in the destructor. The read-only path first tries a bind mount made read-only and
 * falls back to mode bits when any part of that fails; two flags record which way took effect, so
 * that undoing touches only what was done. The small file system mounts a tmpfs when run as root,
 * and its filler file uses up the space until it is removed.
 */
#include "tests/support/fault_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

ReadOnlyPath::ReadOnlyPath(std::string path) : path_(std::move(path)) {
  // The path is bound over itself first, so that the read-only flag lands on this new mount and
  // not on the file system around it.
  if (::geteuid() == 0 && ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounted_ = true;
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return;
    // The bind worked but stayed writable: take it off before trying the mode bits.
    Lift();
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && ::chmod(path_.c_str(), 0444) == 0) {
    moded_ = true;
    // Keeps the permission, setuid, setgid and sticky bits from before the chmod, without the file
    // type.
    mode_ = st.st_mode & 07777;
  }
}

ReadOnlyPath::~ReadOnlyPath() { Lift(); }

void ReadOnlyPath::Lift() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (moded_) ::chmod(path_.c_str(), mode_);
  mounted_ = moded_ = false;
}

TinyFileSystem::TinyFileSystem(std::string path, std::size_t bytes) : path_(std::move(path)) {
  // A tmpfs root is 1777 unless told: a data folder anyone may write, which
  // the runner refuses.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0750";
  mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TinyFileSystem::~TinyFileSystem() {
  // Detached: a process that still works in it does not keep it mounted.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void TinyFileSystem::Fill() {
  const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // Halves the block when a write falls short, from 4096 down to 1 byte, so the last partial block
  // is used up too.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void TinyFileSystem::FillLeaving(std::size_t bytes) {
  struct statvfs fs;
  if (::statvfs(path_.c_str(), &fs) != 0) return;
  const std::size_t free = static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
  if (free <= bytes) return;
  const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // With 10000 bytes free and 1000 to leave, this writes 4096, 4096 and 808.
  for (std::size_t left = free - bytes; left > 0;) {
    const std::size_t size = left < block.size() ? left : block.size();
    if (::write(fd, block.data(), size) != static_cast<ssize_t>(size)) break;
    left -= size;
  }
  ::close(fd);
}

void TinyFileSystem::Unfill() { ::unlink((path_ + "/filler").c_str()); }
