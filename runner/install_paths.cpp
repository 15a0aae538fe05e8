/*
 * Works out where plug-ins and the control target are when the user names them briefly or not at
 * all, from the executable's own folder and the fixed installed paths.
 */
#include "runner/install_paths.h"

#include <unistd.h>

#include <filesystem>

namespace qelhost {

namespace fs = std::filesystem;

std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string PluginPath(const std::string& name, const std::string& exe_dir, const std::string& plugin_dir_from_bin) {
  if (name.find('/') != std::string::npos) return name;
  // "/usr/bin" with "../lib/qelhost/plugins" becomes "/usr/lib/qelhost/plugins/NAME", which reads
  // better in a load error.
  const std::string installed = (fs::path(exe_dir) / plugin_dir_from_bin / name).lexically_normal().string();
  const std::string beside = (fs::path(exe_dir) / name).string();
  std::error_code ec;
  // With an error code, a folder that cannot be examined counts as not holding the file instead of
  // throwing.
  if (!fs::exists(installed, ec) && fs::exists(beside, ec)) return beside;
  return installed;
}

std::string PluginPath(const std::string& name, const std::string& exe_dir) {
  return PluginPath(name, exe_dir, QEL_PLUGIN_DIR_FROM_BIN);
}

void DefaultControlTarget(std::string& config, std::string& socket) {
  if (!config.empty() || !socket.empty()) return;
  if (::access(kInstalledConfig, R_OK) == 0) {
    config = kInstalledConfig;
  } else {
    socket = kInstalledSocket;
  }
}

}  // namespace qelhost
