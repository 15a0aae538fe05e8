#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qelhost {

// Whom a child runs as, when its parent (root) must not lend it root's
// privileges: the child takes `gid` as its only group and `uid` before it
// starts the program.
struct ProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// A child process with its standard output on a pipe (read line by line)
// and its standard error in a file. The destructor ends a child still
// running (SIGTERM, then SIGKILL) and reaps it.
class Subprocess {
 public:
  // Throws std::runtime_error when the program cannot be started. With
  // `user`, the child runs as that user (which needs root here); a child
  // that cannot become it exits 126 before the program starts.
  Subprocess(const std::vector<std::string>& argv, const std::string& stderr_file,
             const std::optional<ProcessUser>& user = std::nullopt);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its standard output, without the newline; false when
  // none came within `timeout_ms` or the output ended.
  bool ReadLine(std::string& line, int timeout_ms);
  // Everything it has written to its standard output so far, without
  // waiting.
  std::string DrainOutput();
  void Signal(int sig);
  // Waits up to `timeout_ms` for it to end; true with its wait status then.
  bool Wait(int timeout_ms, int& status);
  bool Running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

// Checks `condition` every 50 ms until it holds (true) or `timeout_ms` has
// passed (false): how the demo and the tests wait on other processes.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms);

}  // namespace qelhost
