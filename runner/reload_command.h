#pragma once

#include <string>

#include "runner/runner.h"

namespace qelhost {

// A reload asked for by SIGHUP or a control request (`cause`, for the log:
// "on SIGHUP"): tells the service manager (RELOADING=1, then READY=1),
// reads `config_path` anew and hands it to Runner::Reload. A file that
// cannot be read or is refused leaves the running set as it was; one applied
// in part says what was and was not. Either is logged, and returned with
// `applied` false.
ReloadResult ReloadRunner(Runner& runner, const std::string& config_path, const std::string& cause);

}  // namespace qelhost
