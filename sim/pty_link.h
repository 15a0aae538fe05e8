#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

// The controller's end of the line: a pseudo-terminal whose slave a runner
// opens through a symbolic link, as it would open a serial port. Bytes read
// from the master go to the controller; its replies go back.
class PtyLink {
 public:
  using Clock = std::chrono::steady_clock;

  // `gap`: quiet time after which an incomplete request is dropped.
  PtyLink(SimBus& bus, Clock::duration gap) : bus_(bus), gap_(gap) {}
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // Opens the pty (raw, 9600 baud) and points `link` at its slave. Refuses
  // to replace anything at `link` but a symbolic link. False, logged, on
  // failure.
  bool Open(const std::string& link);
  const std::string& slave_name() const { return slave_name_; }

  // The descriptor to poll for input; -1 while backing off from a master
  // that reports errors.
  int PollFd() const;
  // How long the poll loop may sleep before the next OnQuiet is due.
  int PollTimeoutMs(int longest) const;
  // Reads what the master holds and answers it.
  void OnReadable();
  // The quiet-line checks: drops an incomplete request after `gap`, and
  // replies nobody read.
  void OnQuiet();

 private:
  void Write(const std::vector<unsigned char>& bytes);

  SimBus& bus_;
  const Clock::duration gap_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never reads EIO between runners
  std::string slave_name_;
  std::string link_;
  Clock::time_point last_rx_ = Clock::now();
  Clock::time_point last_tx_ = Clock::now();
  Clock::time_point master_resume_ = Clock::now();
};
