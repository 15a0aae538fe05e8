/*
 * Gives commands that talk to a running runner one shared way to name its control socket.
 * AddControlTargetOptions binds two options to a ControlTarget, which has to outlive the parse.
 * ResolveControlSocket comes after it and turns the filled target into a path.
 */
#include "cli/control_target.h"

#include <CLI/CLI.hpp>

#include "runner/control_socket_lookup.h"
#include "runner/install_paths.h"

namespace qelhost {

void AddControlTargetOptions(CLI::App& app, ControlTarget& target) {
  CLI::Option* socket = app.add_option("--socket", target.socket,
                                       std::string("the runner's control socket (default: the one of ") +
                                           kInstalledConfig + ", else " + kInstalledSocket + ")");
  CLI::Option* config =
      app.add_option("--config", target.config, "take the control socket from this configuration file");
  // Giving both options is a parse error, so one can't silently override the other.
  socket->excludes(config);
  config->excludes(socket);
}

bool ResolveControlSocket(const ControlTarget& target, const std::string& program, std::string& socket,
                          std::ostream& err) {
  std::string config = target.config;
  socket = target.socket;
  DefaultControlTarget(config, socket);
  // With no configuration file to read, `socket` stands as DefaultControlTarget left it.
  if (config.empty()) return true;
  // Only the socket is needed: a file the runner would refuse still names it.
  const ControlSocketLookup found = FindControlSocket(config);
  if (!found.error.empty()) {
    err << program << ": " << found.error << std::endl;
    return false;
  }
  if (!found.note.empty()) err << program << ": note: " << found.note << std::endl;
  socket = found.socket;
  return true;
}

}  // namespace qelhost
