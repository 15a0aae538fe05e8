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
  std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%lld",
                static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000);
  return text;
}

}  // namespace

bool ReloadRunner(Runner& runner, const std::string& config_path) {
  NotifyServiceManager(ReloadingState().c_str());
  Log("reloading {} on SIGHUP", config_path);
  bool applied = false;
  try {
    Log("{}", runner.Reload(LoadConfig(config_path)));
    applied = true;
  } catch (const std::exception& e) {
    LogError(std::string("reload refused, the running configuration is kept: ") + e.what());
  }
  NotifyServiceManager("READY=1");
  return applied;
}

}  // namespace qelhost
