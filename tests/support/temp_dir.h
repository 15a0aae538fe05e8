#pragma once

#include <string>

// A fresh directory under the system's temp folder that the test works in:
// the constructor makes it the current directory (the door device opens the
// relative "QelDevice.db"), the destructor goes back and removes it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};
