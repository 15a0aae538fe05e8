#include "runner/config.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "runner/json_text.h"

namespace qelhost {
namespace {

using config_keys::AsBool;
using config_keys::AsChoice;
using config_keys::AsInteger;
using config_keys::AsText;
using config_keys::Fail;
using config_keys::Field;
using config_keys::Key;
using config_keys::KeyTable;
using config_keys::OnReload;

// "gpio_inputs": [{"channel": 0, "chip": "gpiochip0", "line": 17,
//                  "active_low": false, "debounce_ms": 20}, ...].
const KeyTable<GpioInputConfig>& GpioInputKeys() {
  constexpr OnReload kRule = OnReload::kRefused;  // the lines are requested once, at start
  static const KeyTable<GpioInputConfig> table({
      Field("channel", &GpioInputConfig::channel, kRule, AsInteger<int>(0, 1023), /*required=*/true),
      Field("chip", &GpioInputConfig::chip, kRule, AsText(), /*required=*/true),
      Field("line", &GpioInputConfig::line, kRule, AsInteger<unsigned>(0, 65535), /*required=*/true),
      Field("active_low", &GpioInputConfig::active_low, kRule, AsBool()),
      Field("debounce_ms", &GpioInputConfig::debounce_ms, kRule, AsInteger<int>(0, 10000)),
  });
  return table;
}

// "capture": {"file": "FILE", "max_mb": 16, "files": 5}, or the file alone.
const KeyTable<PcapCapture::Options>& CaptureKeys() {
  constexpr OnReload kRule = OnReload::kRestartsPort;
  static const KeyTable<PcapCapture::Options> table({
      Field("file", &PcapCapture::Options::path, kRule, AsText(), /*required=*/true),
      Field("max_mb", &PcapCapture::Options::max_bytes, kRule,
            [](const Json::Value& v, const std::string& key) {
              return static_cast<std::uint64_t>(config_keys::ReadInteger(v, key, 1, 1 << 20)) << 20;
            }),
      Field("files", &PcapCapture::Options::files, kRule, AsInteger<int>(1, 1000)),
  });
  return table;
}

Key<PortConfig> CaptureKey() {
  Key<PortConfig> key = config_keys::Object("capture", &PortConfig::capture, CaptureKeys(), OnReload::kRestartsPort);
  key.read = [](const Json::Value& value, const std::string& path, PortConfig& port) {
    if (value.isObject()) {
      CaptureKeys().Read(value, path, port.capture);
    } else if (value.isString()) {
      port.capture.path = config_keys::ReadText(value, path);
    } else {
      Fail(path, "expected a file name or an object with \"file\", \"max_mb\" and \"files\"");
    }
  };
  return key;
}

// "rs485": {"rts_on_send": true, "rts_after_send": false,
//           "delay_before_ms": 0, "delay_after_ms": 0}.
const KeyTable<Rs485Config>& Rs485Keys() {
  constexpr OnReload kRule = OnReload::kRestartsPort;
  static const KeyTable<Rs485Config> table({
      Field("rts_on_send", &Rs485Config::rts_on_send, kRule, AsBool()),
      Field("rts_after_send", &Rs485Config::rts_after_send, kRule, AsBool()),
      Field("delay_before_ms", &Rs485Config::delay_before_ms, kRule, AsInteger<int>(0, 1000)),
      Field("delay_after_ms", &Rs485Config::delay_after_ms, kRule, AsInteger<int>(0, 1000)),
  });
  return table;
}

const KeyTable<DeviceConfig>& DeviceKeys() {
  constexpr OnReload kRule = OnReload::kRestartsPort;
  static const KeyTable<DeviceConfig> table(
      {
          Field("type", &DeviceConfig::type, kRule, AsText(), /*required=*/true),
          Field(
              "data_id", &DeviceConfig::data_id, kRule,
              [](const Json::Value& v, const std::string& key) {
                if (v.isNull()) Fail(key, "missing; expected an integer from 0 to 4294967295");
                return static_cast<unsigned int>(
                    config_keys::ReadInteger(v, key, 0, std::numeric_limits<unsigned int>::max()));
              },
              /*required=*/true),
          // The settings belong to the device type: its own check reads them.
          Field("settings", &DeviceConfig::settings, kRule,
                [](const Json::Value& v, const std::string& key) {
                  if (!v.isObject()) Fail(key, "expected an object");
                  return v;
                }),
      },
      {}, &DeviceConfig::where);
  return table;
}

const KeyTable<PortConfig>& PortKeysTable() {
  constexpr OnReload kRule = OnReload::kRestartsPort;
  static const KeyTable<PortConfig> table(
      {
          Field("device", &PortConfig::device, kRule, AsText(), /*required=*/true),
          CaptureKey(),
          Field("parity_check", &PortConfig::parity_check, kRule,
                AsChoice<TtyLine::ParityCheck>({{"auto", TtyLine::ParityCheck::kAuto},
                                                {"on", TtyLine::ParityCheck::kOn},
                                                {"off", TtyLine::ParityCheck::kOff}})),
          config_keys::Object("rs485", &PortConfig::rs485, Rs485Keys(), kRule, &Rs485Config::enabled),
          Field("reply_timeout_ms", &PortConfig::reply_timeout_ms, kRule, AsInteger<int>(1, 60000)),
          config_keys::List("devices", &PortConfig::devices, DeviceKeys(), kRule,
                            "expected a list of at least one device", /*non_empty=*/true, /*required=*/true),
      },
      {}, &PortConfig::where);
  return table;
}

// "retention": {"days": N} and/or {"rows": N}, "batch_rows", "interval_s".
const KeyTable<RetentionPolicy>& RetentionKeys() {
  constexpr OnReload kRule = OnReload::kRefused;  // its thread is the runner's own, made at start
  static const KeyTable<RetentionPolicy> table(
      {
          Field("days", &RetentionPolicy::days, kRule, AsInteger<int>(1, 36500)),
          Field("rows", &RetentionPolicy::rows, kRule, AsInteger<long long>(1, 1LL << 40)),
          Field("batch_rows", &RetentionPolicy::batch_rows, kRule, AsInteger<int>(1, 100000)),
          Field("interval_s", &RetentionPolicy::interval_s, kRule, AsInteger<int>(1, 86400)),
      },
      [](const Json::Value&, const std::string& where, RetentionPolicy& retention) {
        if (!retention.enabled()) Fail(where, "expected \"days\" or \"rows\"");
      });
  return table;
}

Key<RunnerConfig> PluginsKey() {
  return Field(
      "plugins", &RunnerConfig::plugins, OnReload::kRefused,
      [](const Json::Value& plugins, const std::string& key) {
        if (!plugins.isArray() || plugins.empty()) Fail(key, "expected a list of at least one plug-in path");
        std::vector<std::string> list;
        for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
          list.push_back(config_keys::ReadText(plugins[i], config_keys::Element(key, i)));
        }
        return list;
      },
      /*required=*/true);
}

// Values set at start and at a reload; `ctl di` may change them between.
Key<RunnerConfig> DigitalInputsKey() {
  return Field("digital_inputs", &RunnerConfig::digital_inputs, OnReload::kLive,
               [](const Json::Value& inputs, const std::string& key) {
                 if (!inputs.isObject()) Fail(key, "expected an object of channel: value");
                 std::map<int, int> values;
                 for (const std::string& name : inputs.getMemberNames()) {
                   const std::string channel_key = key + "." + name;
                   std::size_t used = 0;
                   int channel = -1;
                   try {
                     channel = std::stoi(name, &used);
                   } catch (const std::exception&) {
                     used = 0;
                   }
                   if (used != name.size() || channel < 0) Fail(channel_key, "the channel must be a number from 0");
                   // A contact is open or closed: a device reads any other value
                   // as one of the two, so the file would not say what it does.
                   values[channel] = static_cast<int>(config_keys::ReadInteger(inputs[name], channel_key, 0, 1));
                 }
                 return values;
               });
}

// What the lists' entries may not share: a port, a data id, a GPIO input.
// (A bus address on one line is its device type's: ValidateConfig checks it,
// since `qelhost events` reads this table without the type registry.)
void CheckUnique(const Json::Value&, const std::string&, RunnerConfig& config) {
  std::map<std::string, const PortConfig*> port_devices;
  std::map<unsigned int, const DeviceConfig*> data_ids;
  for (const PortConfig& port : config.ports) {
    const auto [port_at, new_port] = port_devices.emplace(port.device, &port);
    if (!new_port) {
      Fail(port.where + ".device", "port listed twice (also " + port_at->second->where +
                                       "); list each port once, with every device on its line");
    }
    for (const DeviceConfig& device : port.devices) {
      const auto [id_at, new_id] = data_ids.emplace(device.data_id, &device);
      if (!new_id) {
        Fail(device.where + ".data_id", "data id " + std::to_string(device.data_id) + " is used twice (also " +
                                            id_at->second->where + "); each device needs a data id of its own");
      }
    }
  }
  std::map<int, std::size_t> channels;
  for (std::size_t i = 0; i < config.gpio_inputs.size(); ++i) {
    const int channel = config.gpio_inputs[i].channel;
    const auto [at, added] = channels.emplace(channel, i);
    if (!added) {
      Fail(config_keys::Element("gpio_inputs", i) + ".channel",
           "input " + std::to_string(channel) + " is given twice (also " +
               config_keys::Element("gpio_inputs", at->second) + "); each input comes from one GPIO line");
    }
  }
}

// What one key needs of another.
void CheckAcross(const Json::Value& object, const std::string& where, RunnerConfig& config) {
  CheckUnique(object, where, config);
  if (config.commands && !config.uplink) Fail("commands", "needs \"uplink\", the broker the requests come through");
}

}  // namespace

// The configuration's top-level keys, read in this order. The ports' timing
// restarts every port; the folder the runner works in, the plug-ins loaded
// into it, its socket, the cache file's and the event database's settings
// and the threads that are the runner's own take a restart.
const KeyTable<RunnerConfig>& RunnerKeys() {
  constexpr OnReload kPorts = OnReload::kRestartsPort;
  constexpr OnReload kRestart = OnReload::kRefused;
  static const KeyTable<RunnerConfig> table(
      {
          Field("data_dir", &RunnerConfig::data_dir, kRestart, AsText()),
          Field("control_socket", &RunnerConfig::control_socket, kRestart, AsText()),
          Field("poll_interval_ms", &RunnerConfig::poll_interval_ms, kPorts, AsInteger<int>(0, 3600000)),
          Field("busy_poll_interval_ms", &RunnerConfig::busy_poll_interval_ms, kPorts, AsInteger<int>(0, 3600000)),
          Field("reply_timeout_ms", &RunnerConfig::reply_timeout_ms, kPorts, AsInteger<int>(1, 60000)),
          Field("offline_poll_interval_s", &RunnerConfig::offline_poll_interval_s, kPorts, AsInteger<int>(0, 86400)),
          Field("probe_timeout_ms", &RunnerConfig::probe_timeout_ms, kPorts, AsInteger<int>(1, 60000)),
          // The other modes of SQLite are not kept in the file: the devices'
          // connections would not see them.
          Field("journal_mode", &RunnerConfig::journal_mode, kRestart,
                AsChoice<std::string>({{"wal", "wal"}, {"delete", "delete"}})),
          Field("cache_write_interval_s", &RunnerConfig::cache_write_interval_s, kRestart, AsInteger<int>(1, 86400)),
          Field("event_indexes", &RunnerConfig::event_indexes, kRestart,
                AsChoice<std::string>({{"created", "created"}, {"always", "always"}})),
          config_keys::Object("retention", &RunnerConfig::retention, RetentionKeys(), kRestart),
          Field("clock_confirmed", &RunnerConfig::clock_confirmed, OnReload::kLive, AsBool()),
          PluginsKey(),
          // A reload matches ports by their device, not by their place.
          config_keys::List("ports", &RunnerConfig::ports, PortKeysTable(), kPorts,
                            "expected a list of at least one port", /*non_empty=*/true, /*required=*/true),
          DigitalInputsKey(),
          config_keys::List("gpio_inputs", &RunnerConfig::gpio_inputs, GpioInputKeys(), kRestart,
                            "expected a list of GPIO lines", /*non_empty=*/false),
          config_keys::OptionalObject("uplink", &RunnerConfig::uplink, uplink::UplinkKeys(), kRestart),
          // Taking commands or not is settled at start, when the uplink
          // subscribes; what they may do is applied live (their own rows).
          config_keys::OptionalObject("commands", &RunnerConfig::commands, remote::RemoteKeys(), kRestart),
      },
      CheckAcross);
  return table;
}

const KeyTable<PortConfig>& PortKeys() { return PortKeysTable(); }

RunnerConfig ParseConfig(const std::string& text, const std::string& source) {
  auto fail = [&source](const std::string& problem) { throw ConfigError(source + ": " + problem); };
  Json::Value root;
  std::string errors;
  // A key given twice or text after the object would be dropped without a
  // word, and the file would not be what runs.
  if (!ParseJsonText(text, root, errors, /*strict=*/true)) {
    // One line for the journal: the reader puts its position on a line of its own.
    for (std::size_t at = errors.find('\n'); at != std::string::npos; at = errors.find('\n', at)) {
      const std::size_t end = errors.find_first_not_of(' ', at + 1);
      errors.replace(at, (end == std::string::npos ? errors.size() : end) - at, ": ");
    }
    fail("not valid JSON: " + errors + "; expected one JSON object, each key once, nothing after it");
  }
  if (!root.isObject()) fail("expected a JSON object at the top");
  RunnerConfig config;
  config.source = source;
  try {
    RunnerKeys().Read(root, "", config);
  } catch (const config_keys::KeyError& e) {
    fail(e.what());
  }
  return config;
}

RunnerConfig LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

namespace {

std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

void RunnerConfig::ResolvePaths(const std::string& base) {
  data_dir = Absolute(data_dir, base);
  // A bare file name stays bare: the runner looks it up in its plug-in folder.
  for (std::string& plugin : plugins) {
    if (plugin.find('/') != std::string::npos) plugin = Absolute(plugin, base);
  }
  control_socket = Absolute(control_socket, base);
  for (PortConfig& port : ports) {
    port.device = Absolute(port.device, base);
    port.capture.path = Absolute(port.capture.path, base);
  }
  if (uplink) uplink->ResolvePaths(base);
  if (commands) {
    const std::string folder = std::filesystem::path(source).parent_path().string();
    commands->ResolvePaths(folder.empty() ? base : Absolute(folder, base));
  }
  // A relative name can cross the limit only once it is made absolute.
  const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  if (control_socket.size() > limit) {
    throw ConfigError(source + ": control_socket: " + control_socket + " is longer than the " + std::to_string(limit) +
                      " bytes a Unix socket path may have");
  }
}

void RunnerConfig::CheckDistinctLines() const {
  // A device node is one line whatever inode reaches it (a second node made
  // with mknod has the same st_rdev); any other file is itself.
  struct Line {
    bool node;
    dev_t a;
    ino_t b;
    bool operator==(const Line& o) const { return node == o.node && a == o.a && b == o.b; }
  };
  std::vector<std::pair<Line, const PortConfig*>> seen;
  for (const PortConfig& port : ports) {
    struct stat st;
    if (::stat(port.device.c_str(), &st) != 0) continue;
    const bool node = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    const Line line{node, node ? st.st_rdev : st.st_dev, node ? 0 : st.st_ino};
    for (const auto& earlier : seen) {
      if (earlier.first == line) {
        throw ConfigError(source + ": " + port.where + ".device: " + port.device + " reaches the same line as " +
                          earlier.second->where + ".device (" + earlier.second->device + ")");
      }
    }
    seen.emplace_back(line, &port);
  }
}

}  // namespace qelhost
