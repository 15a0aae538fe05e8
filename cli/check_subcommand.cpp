// qelhost check --config FILE
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/check_command.h"
#include "cli/subcommands.h"

namespace qelhost {
namespace {

constexpr char kCheckExitCodes[] =
    "Prints one line per finding (ok: / warning: / error:).\n"
    "Exit codes: 0 no error found; 1 at least one error; 2 the configuration cannot be read or is wrong.";

}  // namespace

Subcommand AddCheckCommand(CLI::App& app) {
  auto config = std::make_shared<std::string>();
  CLI::App* check = app.add_subcommand(
      "check", "check a configuration: plug-ins, devices, ports and their parity, the event database");
  check->add_option("--config", *config, "configuration file (JSON)")->required();
  check->footer(kCheckExitCodes);
  return {check, [config] { return RunCheck(*config, std::cout); }};
}

}  // namespace qelhost
