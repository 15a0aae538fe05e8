#pragma once

#include <ostream>
#include <string>

namespace qelhost {

// `qelhost check`: what a start with this configuration would run into,
// found without starting. One line per finding on `out`, "ok: ...",
// "warning: ..." or "error: ...". Returns the exit code: 0 when nothing is
// wrong, 1 when something is, 2 when the configuration cannot be used at all
// (as `run` does).
int RunCheck(const std::string& config_path, std::ostream& out);

}  // namespace qelhost
