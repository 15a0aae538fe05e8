#pragma once

#include <atomic>
#include <chrono>

namespace qelhost {

// What a port thread is doing, for the watchdog: the call it is inside (a
// device operation or a line operation) and since when. One thread writes
// it, any thread reads it.
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  void Enter(const char* call);
  void Leave();
  // False while the thread is between calls; else the call and its start.
  bool Busy(const char*& call, Clock::time_point& since) const;

 private:
  static constexpr Clock::rep kIdle = 0;
  std::atomic<Clock::rep> since_{kIdle};
  std::atomic<const char*> call_{nullptr};
};

// Stamps a call's start and end on a heartbeat.
class HeartbeatScope {
 public:
  HeartbeatScope(Heartbeat& heartbeat, const char* call) : heartbeat_(heartbeat) { heartbeat_.Enter(call); }
  ~HeartbeatScope() { heartbeat_.Leave(); }
  HeartbeatScope(const HeartbeatScope&) = delete;
  HeartbeatScope& operator=(const HeartbeatScope&) = delete;

 private:
  Heartbeat& heartbeat_;
};

}  // namespace qelhost
