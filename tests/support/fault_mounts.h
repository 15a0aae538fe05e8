#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// File-system faults a test makes and takes back. They use mounts, which
// need root (as the suite runs in CI); without root a read-only path falls
// back to its mode bits, which bind every user but root, and a tiny file
// system is not there (mounted() is false, and the test skips).

// `path` (an existing file or folder) cannot be written while this lives: a
// read-only bind mount of it over itself, so even root gets EROFS; a file's
// folder stays writable.
class ReadOnlyPath {
 public:
  explicit ReadOnlyPath(std::string path);
  ~ReadOnlyPath();
  ReadOnlyPath(const ReadOnlyPath&) = delete;
  ReadOnlyPath& operator=(const ReadOnlyPath&) = delete;

  // Writable again; safe to call twice.
  void Lift();

 private:
  std::string path_;
  bool mounted_ = false;
  bool moded_ = false;
  mode_t mode_ = 0;
};

// A tmpfs of `bytes` mounted on the existing empty folder `path`, and a
// filler file that takes all the room it has left.
class TinyFileSystem {
 public:
  TinyFileSystem(std::string path, std::size_t bytes);
  ~TinyFileSystem();
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Writes the filler until the file system is full.
  void Fill();
  // Writes the filler until no more than about `bytes` are free.
  void FillLeaving(std::size_t bytes);
  // Removes the filler.
  void Unfill();

 private:
  std::string path_;
  bool mounted_ = false;
};
