#pragma once

#include <string>

#include "runner/runner_status.h"

namespace qelhost {

// The runner's status in the Prometheus text exposition format 0.0.4: every
// metric named qelhost_..., one family at a time with its HELP and TYPE
// lines, each device's sample labelled with its data_id and port, then the
// uplink's families when one runs. A figure a device does not have (no
// reply yet, no store health) is left out rather than shown as 0.
std::string MetricsText(const RunnerStatus& status);

}  // namespace qelhost
