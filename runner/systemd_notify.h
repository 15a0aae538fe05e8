#pragma once

#include <chrono>

namespace qelhost {

// The service manager's notification socket (sd_notify). Outside systemd,
// where NOTIFY_SOCKET is not set, every call does nothing.
void NotifyServiceManager(const char* state);

// Half the watchdog interval systemd asks for (WATCHDOG_USEC, for this
// process), the customary feeding period; zero when no watchdog is asked.
std::chrono::milliseconds WatchdogFeedPeriod();

}  // namespace qelhost
