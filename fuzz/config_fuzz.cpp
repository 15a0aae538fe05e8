// Arbitrary text as the runner's configuration file, through the parser and
// then the checks `run`, `check` and a reload apply. Whatever the text: no
// crash, and either a configuration the runner can use or a ConfigError
// whose message starts with the file's name. A file the checks refuse (no
// data_dir, two ports on one line, door settings the device would misread)
// is an ordinary outcome; no other exception may leave them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "runner/config.h"
#include "runner/config_checks.h"

namespace {

constexpr char kSource[] = "site.json";

void CheckUsable(qelhost::RunnerConfig& config) {
  if (config.source != kSource || config.plugins.empty() || config.ports.empty()) std::abort();
  if (config.poll_interval_ms < 0 || config.reply_timeout_ms < 1) std::abort();
  std::set<unsigned int> ids;
  for (const qelhost::PortConfig& port : config.ports) {
    if (port.device.empty() || port.devices.empty()) std::abort();
    for (const qelhost::DeviceConfig& device : port.devices) {
      if (device.type.empty() || !device.settings.isObject()) std::abort();
      if (!ids.insert(device.data_id).second) std::abort();
    }
  }
  for (const auto& input : config.digital_inputs) {
    if (input.first < 0 || input.second < -128 || input.second > 255) std::abort();
  }
  try {
    qelhost::ValidateConfig(config, "/var/lib/qelhost");
  } catch (const qelhost::ConfigError& e) {
    if (std::string(e.what()).rfind(std::string(kSource) + ": ", 0) != 0) std::abort();
    return;
  }
  if (config.data_dir.empty() || config.data_dir[0] != '/') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qelhost::RunnerConfig config;
  try {
    config = qelhost::ParseConfig(text, kSource);
  } catch (const qelhost::ConfigError& e) {
    if (std::string(e.what()).rfind(std::string(kSource) + ": ", 0) != 0) std::abort();
    return 0;
  }
  CheckUsable(config);
  return 0;
}
