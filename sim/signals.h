#pragma once

// SIGINT and SIGTERM as a descriptor the simulator's poll loop watches, so a
// stop request is handled between two exchanges, never inside one.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks the signals, opens the descriptor and ignores SIGPIPE (a control
  // client that went away must not end the simulator). False, logged, on
  // failure.
  bool Open();
  int fd() const { return fd_; }
  // Reads the pending signal when fd() is readable; traces which it was.
  void Take();

 private:
  int fd_ = -1;
};
