/*
 * Wraps the sd_notify and sd_watchdog_enabled calls, leaving the environment variables set so that
 * later calls still find them.
 */
#include "runner/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace qelhost {

void NotifyServiceManager(const char* state) { sd_notify(0, state); }

std::chrono::milliseconds WatchdogFeedPeriod() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
  // An interval of 1000 us halves to 500 us and truncates to 0 ms, which would read as no
  // watchdog.
  return period.count() > 0 ? period : std::chrono::milliseconds(1);
}

}  // namespace qelhost
