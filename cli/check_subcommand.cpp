// qelhost check --config FILE
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/check_command.h"
#include "cli/subcommands.h"
#include "runner/install_paths.h"

namespace qelhost {
namespace {

constexpr char kCheckExitCodes[] =
    "Prints one line per finding (ok: / warning: / error:).\n"
    "Exit codes: 0 no error found; 1 at least one error (a port, the data folder, the event database);\n"
    "2 the configuration cannot be read or is wrong (a plug-in, a device type, door settings), as for run.";

}  // namespace

Subcommand AddCheckCommand(CLI::App& app) {
  // CLI11 keeps a reference to this string and writes to it during the later parse, after this
  // function has returned. Sharing ownership with the returned callback keeps it alive until then.
  auto config = std::make_shared<std::string>(kInstalledConfig);
  CLI::App* check = app.add_subcommand(
      "check", "check a configuration: plug-ins, devices, ports and their parity, the event database");
  // `capture_default_str` copies the current value into the help text, so `*config` has to hold
  // kInstalledConfig before this call.
  check->add_option("--config", *config, "configuration file (JSON)")->capture_default_str();
  check->footer(kCheckExitCodes);
  return {check, [config] { return RunCheck(*config, std::cout); }};
}

}  // namespace qelhost
