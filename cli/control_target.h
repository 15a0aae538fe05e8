#pragma once

#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace qelhost {

// Where a command that talks to a running runner finds it: `--socket PATH`
// or `--config FILE` (whose control_socket is read), as `qelhost ctl` takes
// them; neither means the installed service's.
struct ControlTarget {
  std::string socket;
  std::string config;
};

void AddControlTargetOptions(CLI::App& app, ControlTarget& target);

// The socket to connect to. False, with the reason on `err` after
// "<program>: ", when the configuration names none (a configuration
// fault); a note about a file the runner would refuse goes to `err` too.
bool ResolveControlSocket(const ControlTarget& target, const std::string& program, std::string& socket,
                          std::ostream& err);

}  // namespace qelhost
