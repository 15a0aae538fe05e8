#pragma once

#include <string>

#include "runner/runner.h"

namespace qelhost {

// How a service run ended.
enum class ServiceOutcome {
  kStopped,      // by SIGINT or SIGTERM, or once its time was up
  kStartFailed,  // a port, the event database, the control socket
  kConfigFault,  // the configuration cannot be read or is wrong
};

// The runner as a service, on the calling (main) thread: loads
// `config_path`, starts the runner, tells the service manager it is ready,
// feeds its watchdog while the port threads make progress, keeps its
// STATUS= line current, reloads on SIGHUP and on a control request
// ({"cmd": "reload"}, answered with the outcome) and stops on SIGINT or SIGTERM,
// or after `seconds` when that is positive. Blocks those signals in the
// calling thread before the runner starts, so every thread started from
// here inherits the mask and they arrive only here: call it before the
// process starts any thread of its own. `config_path` is made absolute
// first: the runner works in its data_dir, and a reload reads it again.
ServiceOutcome RunService(const std::string& config_path, double seconds, const RunnerOptions& options);

}  // namespace qelhost
