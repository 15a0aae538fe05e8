#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace qelhost {

// Exit code for wrong arguments or a configuration that cannot be used.
constexpr int kConfigErrorExit = 2;
// The footer of the commands that only send a request or run the demo.
extern const char kCommandExitCodes[];

// One subcommand of qelhost: Add<Name>Command adds it, with its options, to
// `app` and returns what runs it once the command line has been parsed.
struct Subcommand {
  CLI::App* app;
  std::function<int()> run;
};

Subcommand AddRunCommand(CLI::App& app);
Subcommand AddCheckCommand(CLI::App& app);
Subcommand AddEventsCommand(CLI::App& app);
Subcommand AddCtlCommand(CLI::App& app);
Subcommand AddSimCommand(CLI::App& app);
Subcommand AddDemoCommand(CLI::App& app);
Subcommand AddCardsCommand(CLI::App& app);
Subcommand AddDoorCommand(CLI::App& app);
Subcommand AddAuditCommand(CLI::App& app);
Subcommand AddRemoteCommand(CLI::App& app);

}  // namespace qelhost
