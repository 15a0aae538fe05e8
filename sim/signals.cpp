/*
 * Stop signals arrive as data: Open blocks them and creates the descriptor, then Take consumes one
 * per call.
 */
#include "sim/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sim/sim_log.h"

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
}

bool StopSignals::Open() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signalfd receives only blocked signals; left unblocked, SIGINT would still end the process
  // by default.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return Log(Errno("sigprocmask")), false;
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) return Log(Errno("signalfd")), false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

void StopSignals::Take() {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so with nothing pending the read fails and Take returns
  // silently.
  if (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    Trace(std::string("signal ") + strsignal(static_cast<int>(info.ssi_signo)) + ": exiting");
  }
}
