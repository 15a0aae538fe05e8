#pragma once

#include <json/value.h>

#include "runner/runner_status.h"

namespace qelhost {

// A capture as `ctl status --json` shows it beside each device of its port:
// {"file", "state": "ok" | "failing", "failures", "lost_units", "last_error"}.
Json::Value CaptureJson(const CaptureStatus& capture);

}  // namespace qelhost
