/*
 * Wraps one configuration load and Runner::Reload in the service manager's notices, and turns a
 * std::exception from either into a ReloadResult with its text.
 */
#include "runner/reload_command.h"

#include <time.h>

#include <cstdio>
#include <exception>
#include <string>

#include "runner/log.h"
#include "runner/systemd_notify.h"

namespace qelhost {
namespace {

// systemd wants the time a reload began with RELOADING=1 (CLOCK_MONOTONIC).
std::string ReloadingState() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char text[64];
  // Seconds and nanoseconds joined as microseconds: 12 s and 345678 ns give 12000345.
  std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%lld",
                static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000);
  return text;
}

}  // namespace

ReloadResult ReloadRunner(Runner& runner, const std::string& config_path, const std::string& cause) {
  NotifyServiceManager(ReloadingState().c_str());
  Log("reloading {} {}", config_path, cause);
  ReloadResult result;
  try {
    result.text = runner.Reload(LoadConfig(config_path));
    result.applied = true;
    Log("{}", result.text);
  } catch (const ReloadPartlyApplied& e) {
    // This handler must stay ahead of the general one, whose text says the running configuration
    // is kept.
    result.text = std::string("reload applied in part: ") + e.what();
    LogError(result.text);
  } catch (const std::exception& e) {
    result.text = std::string("reload refused, the running configuration is kept: ") + e.what();
    LogError(result.text);
  }
  // Reached after a failed reload too, or systemd would go on seeing the service as reloading.
  NotifyServiceManager("READY=1");
  return result;
}

}  // namespace qelhost
