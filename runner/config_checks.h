#pragma once

#include <optional>
#include <string>

#include "runner/config.h"

namespace qelhost {

// The one path from a parsed configuration to one that `run`, `check` and a
// reload accept alike: makes the relative paths absolute against `base`,
// then refuses (ConfigError, exit code 2) what is wrong in the file itself:
// no data_dir (the event database must not land in whatever folder the
// runner was started in, / under systemd), two ports on one line, door
// settings the device would misread (CheckDoorSettings).
void ValidateConfig(RunnerConfig& config, const std::string& base);

// Why `data_dir` cannot hold the event database and the cache, or nullopt.
// A folder that is there must be a folder in which a file can be made (not a
// file, not /proc, not read-only); one that is not there must be makeable:
// its nearest existing parent must take a new entry. Probes with a file it
// removes at once and makes no folder.
std::optional<std::string> DataDirProblem(const std::string& data_dir);

}  // namespace qelhost
