#include "runner/config_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "device_types/device_types.h"
#include "host/compact_json.h"
#include "remote/remote_checks.h"
#include "uplink/uplink_config.h"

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

// Devices of one type on one line that answer to one bus address: both
// would take every request meant for one of them. Devices whose type gives
// no address (or is not known to the host) are left to their plug-in. Asked
// once their settings passed their type's check.
void CheckBusAddresses(const RunnerConfig& config, const PortConfig& port) {
  std::map<std::pair<const DeviceType*, std::string>, const DeviceConfig*> seen;
  for (const DeviceConfig& device : port.devices) {
    const DeviceType* type = FindDeviceType(device.type);
    if (type == nullptr) continue;
    const Json::Value address = type->Address(device.settings);
    if (address.isNull()) continue;
    const auto [at, added] = seen.emplace(std::make_pair(type, CompactJson(address)), &device);
    if (!added) {
      throw ConfigError(config.source + ": " + device.where + ".settings." + type->AddressKey() + ": bus address " +
                        CompactJson(address) + " is also that of " + at->second->where + " on " + port.device +
                        "; each " + device.type + " on a line needs an address of its own");
    }
  }
}

// Why no capture file can be written at `path` (the port's own; empty:
// none), or nullopt. Its folder is not made: a misspelt one must not appear.
std::optional<std::string> CaptureProblem(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return "the folder " + folder.string() + " does not exist; expected a file in a folder that exists";
  }
  if (std::filesystem::is_directory(path, ec)) return "it is a folder; expected a file name";
  return std::nullopt;
}

// `path` without a trailing separator or dot segments.
std::filesystem::path Normal(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

std::optional<std::string> ControlSocketProblem(const RunnerConfig& config) {
  if (config.control_socket.empty()) return std::nullopt;
  const std::string at = config.source + ": control_socket: " + config.control_socket;
  struct stat st;
  if (::lstat(config.control_socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return at + " exists and is not a socket; expected a free path or the socket an earlier runner left";
  }
  // A folder that is not there is made at start (under systemd it is the
  // unit's RuntimeDirectory, gone while the service is stopped): its nearest
  // existing parent must take it.
  std::filesystem::path folder = Normal(std::filesystem::path(config.control_socket).parent_path());
  std::error_code ec;
  const bool there = std::filesystem::exists(folder, ec);
  while (!std::filesystem::exists(folder, ec) && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  const std::string made = there ? "" : " (its folder would be made there)";
  if (!std::filesystem::is_directory(folder, ec)) {
    return at + ": " + folder.string() + " is not a folder; expected a path in a folder" + made;
  }
  if (std::optional<std::string> why = CannotMakeIn(folder)) return at + ": " + *why + made;
  return std::nullopt;
}

// The uplink's files are read when it starts, after the ports: a start that
// would fail there is refused before anything runs.
void UplinkFileProblems(const RunnerConfig& config, std::vector<std::string>& problems) {
  if (!config.uplink) return;
  const uplink::UplinkConfig& up = *config.uplink;
  if (!up.password_file.empty()) {
    try {
      uplink::ReadPasswordFile(up.password_file);
    } catch (const std::runtime_error& e) {
      problems.push_back(config.source + ": uplink.password_file: " + e.what() +
                         "; expected a file only the runner's user may read");
    }
  }
  for (const std::string& problem : uplink::TlsFileProblems(up.tls)) {
    problems.push_back(config.source + ": " + problem + "; expected a PEM file the runner can read");
  }
}

}  // namespace

std::vector<std::string> MachineProblems(const RunnerConfig& config, const GpioProbe& gpio) {
  std::vector<std::string> problems;
  if (std::optional<std::string> problem = ControlSocketProblem(config)) problems.push_back(*problem);
  if (gpio) {
    for (std::size_t i = 0; i < config.gpio_inputs.size(); ++i) {
      const std::string where = config.source + ": " + config_keys::Element("gpio_inputs", i);
      if (std::optional<std::string> problem = gpio(config.gpio_inputs[i], where)) problems.push_back(*problem);
    }
  }
  UplinkFileProblems(config, problems);
  if (config.commands) {
    for (const std::string& problem : remote::KeyFileProblems(*config.commands)) {
      problems.push_back(config.source + ": " + problem);
    }
  }
  return problems;
}

void ValidateConfig(RunnerConfig& config, const std::string& base) {
  if (config.data_dir.empty()) {
    throw ConfigError(config.source +
                      ": data_dir: missing; name the folder for the event database and the cache "
                      "(\".\" for the folder qelhost is started in)");
  }
  config.ResolvePaths(base);
  config.CheckDistinctLines();
  for (const PortConfig& port : config.ports) {
    if (std::optional<std::string> problem = CaptureProblem(port.capture.path)) {
      throw ConfigError(config.source + ": " + port.where + ".capture: cannot write the capture file " +
                        port.capture.path + ": " + *problem);
    }
  }
  std::set<int> inputs;
  for (const auto& input : config.digital_inputs) inputs.insert(input.first);
  for (const PortConfig& port : config.ports) {
    for (const DeviceConfig& device : port.devices) {
      // A type the host does not know has nothing to check; one that no
      // plug-in makes is refused when the devices are made.
      const DeviceType* type = FindDeviceType(device.type);
      if (type == nullptr) continue;
      try {
        type->CheckSettings(device.settings, config.source + ": " + device.where + ".settings", inputs);
      } catch (const SettingsError& e) {
        throw ConfigError(e.what());
      }
    }
    CheckBusAddresses(config, port);
  }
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
