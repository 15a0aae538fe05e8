// qelhost: the host runner for serial-port device plug-ins.
//
// `events` is what scripts and operators run again and again, and what a
// query costs is mostly what starting the process costs. So the executable
// itself holds only `events` (and `audit`, which reads the audit trail from
// the same file alike), and links only what reading the event database
// needs; every other subcommand (running devices: MQTT with TLS, systemd,
// GPIO, packet capture) lives in libqelhost_commands.so, loaded here on
// demand. The library is loaded RTLD_GLOBAL because the plug-ins the runner
// loads later bind the framework, JsonCpp and SQLite from the process.
#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "cli/command_line.h"
#include "cli/commands_entry.h"
#include "runner/install_paths.h"

namespace {

int RunCommandsLibrary(int argc, char** argv) {
  const std::string path =
      qelhost::PluginPath(qelhost::kCommandsLibrary, qelhost::ExecutableDir(), QEL_LIBDIR_FROM_BIN);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::cerr << "qelhost: cannot load its commands: " << dlerror() << std::endl;
    return 1;
  }
  auto run = reinterpret_cast<QelhostCommandsMain>(dlsym(handle, qelhost::kCommandsMainSymbol));
  if (run == nullptr) {
    std::cerr << "qelhost: " << path << " has no " << qelhost::kCommandsMainSymbol << std::endl;
    return 1;
  }
  // Never unloaded: the runner's threads and atexit handlers live in it.
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "events") == 0) {
    return qelhost::RunCommandLine(argc, argv, {qelhost::AddEventsCommand});
  }
  if (argc > 1 && std::strcmp(argv[1], "audit") == 0) {
    return qelhost::RunCommandLine(argc, argv, {qelhost::AddAuditCommand});
  }
  return RunCommandsLibrary(argc, argv);
}
