// qelhost: the host runner for serial-port device plug-ins. main only
// dispatches; each subcommand, with its options, is in its own file:
//   run     run_subcommand.cpp     run the configured devices
//   check   check_subcommand.cpp   check a configuration
//   events  events_subcommand.cpp  print the stored door events
//   ctl     ctl_subcommand.cpp     send a request to a running runner
//   sim     sim_subcommand.cpp     send a request to a simulator
//   demo    demo_subcommand.cpp    the door plug-in against the simulator
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/subcommands.h"

namespace qelhost {

const char kCommandExitCodes[] =
    "Exit codes: 0 done; 1 the request failed or the other side cannot be reached; 2 wrong arguments\n"
    "or configuration.";

}  // namespace qelhost

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"qelhost: runs serial-port device plug-ins the way the monitoring daemon does"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("qelhost ") + QEL_VERSION);
  app.footer(qelhost::kCommandExitCodes);

  const std::vector<qelhost::Subcommand> subcommands = {qelhost::AddRunCommand(app),    qelhost::AddCheckCommand(app),
                                                        qelhost::AddEventsCommand(app), qelhost::AddCtlCommand(app),
                                                        qelhost::AddSimCommand(app),    qelhost::AddDemoCommand(app)};

  // CLI11 says only that a subcommand is required; name the word instead.
  if (argc > 1 && argv[1][0] != '-') {
    std::string known;
    bool found = false;
    for (const qelhost::Subcommand& subcommand : subcommands) {
      known += (known.empty() ? "" : ", ") + subcommand.app->get_name();
      found = found || subcommand.app->get_name() == argv[1];
    }
    if (!found) {
      std::cerr << "qelhost: unknown subcommand '" << argv[1] << "'; the subcommands are: " << known << std::endl;
      return qelhost::kConfigErrorExit;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : qelhost::kConfigErrorExit;
  }
  for (const qelhost::Subcommand& subcommand : subcommands) {
    if (subcommand.app->parsed()) return subcommand.run();
  }
  return qelhost::kConfigErrorExit;  // require_subcommand(1) leaves none unparsed
}
