#pragma once

#include <string>

namespace qelhost {

// The folder of the running executable (from /proc/self/exe); "." when it
// cannot be read.
std::string ExecutableDir();

// Where a plug-in named in the configuration is loaded from. A name with a
// slash is a path and is taken as given. A bare file name ("doortavo.so") is
// looked up in the installed plug-in folder, `plugin_dir_from_bin` relative
// to `exe_dir` (lib/qelhost/plugins beside bin/), then in `exe_dir` itself,
// where a build tree keeps it; when neither holds it, the installed folder's
// path is returned so that the load error names where it was expected.
std::string PluginPath(const std::string& name, const std::string& exe_dir, const std::string& plugin_dir_from_bin);
// The same with this build's install layout.
std::string PluginPath(const std::string& name, const std::string& exe_dir);

// The configuration the installed service runs with: what `check` and
// `events` read when no file is named.
constexpr char kInstalledConfig[] = "/etc/qelhost/qelhost.json";
// The installed service's control socket (its configuration's).
constexpr char kInstalledSocket[] = "/run/qelhost/qelhost.sock";
// What `ctl` talks to when neither --socket nor --config is given: the
// control socket of kInstalledConfig when this user can read that file,
// else kInstalledSocket. Empty `config` and `socket` on return mean: use
// `socket`; a non-empty `config` means: take the socket from it.
void DefaultControlTarget(std::string& config, std::string& socket);

}  // namespace qelhost
