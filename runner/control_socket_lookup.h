#pragma once

#include <string>

namespace qelhost {

// Where `qelhost ctl` finds a runner's control socket in a configuration
// file. Only the one key is needed, so a file the runner would refuse now
// (being edited, or waiting for a reload that will refuse it) still names
// the socket of the runner that started from it.
struct ControlSocketLookup {
  std::string socket;  // where to connect; empty with `error`
  // For standard error, when the file is not a valid configuration but
  // a socket was found all the same (or the default is tried).
  std::string note;
  // The file is valid and sets no control socket: there is nothing to
  // reach (a configuration fault).
  std::string error;
};

// The file's "control_socket": from the configuration when it is valid;
// else read from the file as far as it is JSON, or from its text when it
// is not JSON at all; else, and when the file cannot be read, the installed
// service's socket (kInstalledSocket), with a note either way. A relative
// path is taken from the current folder, as the file's other paths are.
ControlSocketLookup FindControlSocket(const std::string& config_path);

}  // namespace qelhost
