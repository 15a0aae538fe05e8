#pragma once

#include <vector>

#include "cli/subcommands.h"

namespace qelhost {

// Adds one subcommand to the command line (see subcommands.h).
using AddSubcommand = Subcommand (*)(CLI::App&);

// Parses the command line against the subcommands `add` makes and runs the
// one it names; returns the exit code.
int RunCommandLine(int argc, char** argv, const std::vector<AddSubcommand>& add);

}  // namespace qelhost
