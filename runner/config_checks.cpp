#include "runner/config_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "runner/door_settings_check.h"

namespace qelhost {
namespace {

// Whether an entry can be made in `folder`: tried, since permissions alone
// do not tell (root passes every access check, even on /proc).
std::optional<std::string> CannotMakeIn(const std::filesystem::path& folder) {
  const std::string probe = (folder / (".qelhost-probe-" + std::to_string(::getpid()))).string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return folder.string() + " does not take new files: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace

void ValidateConfig(RunnerConfig& config, const std::string& base) {
  if (config.data_dir.empty()) {
    throw ConfigError(config.source +
                      ": data_dir: missing; name the folder for the event database and the cache "
                      "(\".\" for the folder qelhost is started in)");
  }
  config.ResolvePaths(base);
  config.CheckDistinctLines();
  CheckDoorSettings(config);
}

std::optional<std::string> DataDirProblem(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::path folder = data_dir;
  if (std::filesystem::exists(folder, ec)) {
    if (!std::filesystem::is_directory(folder, ec)) return "data_dir " + data_dir + " is not a folder";
    if (std::optional<std::string> why = CannotMakeIn(folder)) return "data_dir " + *why;
    return std::nullopt;
  }
  while (folder.has_parent_path() && folder.parent_path() != folder && !std::filesystem::exists(folder, ec)) {
    folder = folder.parent_path();
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return "data_dir " + data_dir + " cannot be made: " + folder.string() + " is not a folder";
  }
  if (std::optional<std::string> why = CannotMakeIn(folder)) return "data_dir " + data_dir + " cannot be made: " + *why;
  return std::nullopt;
}

}  // namespace qelhost
