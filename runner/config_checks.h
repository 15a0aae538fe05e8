#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/config.h"
#include "runner/gpio_line_gpiod.h"

namespace qelhost {

// The one path from a parsed configuration to one that `run`, `check` and a
// reload accept alike: makes the relative paths absolute against `base`,
// then refuses (ConfigError, exit code 2) what is wrong in the file itself:
// no data_dir (the event database must not land in whatever folder the
// runner was started in, / under systemd), two ports on one line, a port's
// capture file in a folder that is not there, settings a device would
// misread (its type's DeviceType::CheckSettings), two devices of one type
// with one bus address on one line (DeviceType::Address).
void ValidateConfig(RunnerConfig& config, const std::string& base);

// Why `data_dir` cannot hold the event database and the cache, or nullopt.
// A folder that is there must be a folder in which a file can be made (not a
// file, not /proc, not read-only); one that is not there must be makeable:
// its nearest existing parent must take a new entry. Probes with a file it
// removes at once and makes no folder.
std::optional<std::string> DataDirProblem(const std::string& data_dir);

// Whether a GPIO input's chip and line are there; GpiodLineProblem on a
// unit, nothing at all for a runner on the tests' fake chip.
using GpioProbe = std::function<std::optional<std::string>(const GpioInputConfig&, const std::string& where)>;

// What the file names on this machine that a start needs besides data_dir
// and the ports (a missing adapter is waited for, not refused): the control
// socket's folder (there, or one its nearest existing parent takes, since
// the runner makes it) and no other kind of file at its path; each GPIO input's chip and line; the
// uplink's password file (as the uplink reads it) and TLS files. One text
// per problem, naming the file, the key and what it may be. `run` stops its
// start on the first (exit code 1) and `check` reports each as an error
// (exit code 1), so the two cannot disagree on them. Makes nothing.
std::vector<std::string> MachineProblems(const RunnerConfig& config, const GpioProbe& gpio = GpiodLineProblem);

}  // namespace qelhost
