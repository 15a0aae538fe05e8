/*
 * Starts a child with fork and exec, reads its standard output through a pipe, and ends it with
 * signals and a polled waitpid. Bytes read collect in pending_, from which ReadLine cuts single
 * lines and DrainOutput takes everything, so calls to the two can be mixed without losing output.
 * Wait is the one place that reaps; it sets reaped_, which keeps Signal from hitting a pid the
 * system may have given to another process.
 */
#include "demo/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qelhost {

// Failures up to the fork throw here. A failed exec shows up later: the output ends, and Wait
// gives exit code 127.
Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& stderr_file,
                       const std::optional<ProcessUser>& user) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of other children, which would otherwise hold the pipe
  // open and hide the end of output. The dup2 copies in the child do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("cannot create " + stderr_file + ": " + std::strerror(errno));
  }
  // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer to
  // argv's strings, and execv needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(err_fd);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the parent may block SIGTERM
    ::signal(SIGPIPE, SIG_DFL);
    // The group first: once the user is dropped, it could not be changed.
    if (user && (::setgroups(1, &user->gid) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
      const char msg[] = "cannot become the user to run as\n";
      ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
      (void)ignored;
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(err_fd);
  pid_ = pid;
  // The parent has closed its own write end by now; with that open, read would never report the
  // end of output.
  out_fd_ = pipe_fds[0];
}

Subprocess::~Subprocess() {
  int status;
  // Running also reaps a child that has already ended, so no zombie is left behind.
  if (Running()) {
    Signal(SIGTERM);
    if (!Wait(3000, status)) {
      Signal(SIGKILL);
      Wait(3000, status);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool Subprocess::ReadLine(std::string& line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searched before reading, as one chunk can hold several lines: after "a\nb\n" the first call
    // returns "a" and the next returns "b" without touching the pipe.
    std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    // Recomputed on each turn, so signals and partial lines do not stretch the timeout.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[1024];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out_fd_);
      // The next turn returns false. A last line without a newline stays in pending_, where
      // DrainOutput can still fetch it.
      out_fd_ = -1;
      continue;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Subprocess::DrainOutput() {
  while (out_fd_ >= 0) {
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
    char chunk[1024];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      break;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string all;
  all.swap(pending_);
  return all;
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Subprocess::Wait(int timeout_ms, int& status) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    // Tried before the deadline is checked, so a timeout of 0 still makes one attempt; Running
    // depends on that. WNOHANG gives 0 while the child lives.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The status is kept in status_, so a call after the reaping, even one done inside Running,
  // still delivers it.
  status = status_;
  return true;
}

bool Subprocess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status;
  return !Wait(0, status);
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the clock, so it runs at least once even with a timeout of 0; what it throws
    // reaches the caller.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qelhost
