#pragma once

#include <filesystem>
#include <system_error>

// Goes back, when it goes, to the directory that was current when it was
// made. libFuzzer reads corpus directories and writes new inputs and crash
// files relative to the directory it started in, so a target that has to
// build something in a temporary working directory returns before libFuzzer
// runs on.
class StartDirectory {
 public:
  StartDirectory() : path_(std::filesystem::current_path()) {}
  ~StartDirectory() {
    std::error_code ec;
    std::filesystem::current_path(path_, ec);
  }
  StartDirectory(const StartDirectory&) = delete;
  StartDirectory& operator=(const StartDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
