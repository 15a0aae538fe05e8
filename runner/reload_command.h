#pragma once

#include <string>

#include "runner/runner.h"

namespace qelhost {

// A reload asked for by SIGHUP: tells the service manager (RELOADING=1, then
// READY=1 with the outcome in STATUS=), reads `config_path` anew and hands
// it to Runner::Reload. A file that cannot be read or is refused leaves the
// running set as it was; the reason is logged. Returns whether it was
// applied.
bool ReloadRunner(Runner& runner, const std::string& config_path);

}  // namespace qelhost
