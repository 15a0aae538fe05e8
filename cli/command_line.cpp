/*
 * Builds the CLI11 application from the adder functions it is given, parses argv and hands control
 * to the subcommand that was named. Each adder registers its options and returns its CLI app
 * together with a callback, which runs after parsing has filled the option values. The callback's
 * result becomes the exit code unchanged.
 */
#include "cli/command_line.h"

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

namespace qelhost {

const char kCommandExitCodes[] =
    "Exit codes: 0 done; 1 the request failed or the other side cannot be reached; 2 wrong arguments\n"
    "or configuration.";

int RunCommandLine(int argc, char** argv, const std::vector<AddSubcommand>& add) {
  CLI::App app{"qelhost: runs serial-port device plug-ins the way the monitoring daemon does"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("qelhost ") + QEL_VERSION);
  app.footer(kCommandExitCodes);

  std::vector<Subcommand> subcommands;
  for (AddSubcommand adder : add) subcommands.push_back(adder(app));

  // CLI11 says only that a subcommand is required; name the word instead.
  if (argc > 1 && argv[1][0] != '-') {
    std::string known;
    bool found = false;
    for (const Subcommand& subcommand : subcommands) {
      known += (known.empty() ? "" : ", ") + subcommand.app->get_name();
      found = found || subcommand.app->get_name() == argv[1];
    }
    if (!found) {
      std::cerr << "qelhost: unknown subcommand '" << argv[1] << "'; the subcommands are: " << known << std::endl;
      return kConfigErrorExit;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    // CLI11 also throws for --help and --version, with status 0. Its various nonzero codes for bad
    // arguments are folded into the one kConfigErrorExit.
    return status == 0 ? 0 : kConfigErrorExit;
  }
  for (const Subcommand& subcommand : subcommands) {
    if (subcommand.app->parsed()) return subcommand.run();
  }
  return kConfigErrorExit;  // require_subcommand(1) leaves none unparsed
}

}  // namespace qelhost
