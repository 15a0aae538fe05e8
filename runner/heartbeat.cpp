#include "runner/heartbeat.h"

namespace qelhost {

void Heartbeat::Enter(const char* call) {
  call_.store(call);
  // The steady clock counts from boot, so a real stamp is never kIdle.
  Clock::rep now = Clock::now().time_since_epoch().count();
  since_.store(now == kIdle ? 1 : now);
}

void Heartbeat::Leave() { since_.store(kIdle); }

bool Heartbeat::Busy(const char*& call, Clock::time_point& since) const {
  const Clock::rep stamp = since_.load();
  if (stamp == kIdle) return false;
  call = call_.load();
  since = Clock::time_point(Clock::duration(stamp));
  return true;
}

}  // namespace qelhost
