#include "runner/config.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "runner/json_text.h"

namespace qelhost {
namespace {

class Checker {
 public:
  explicit Checker(const std::string& source) : source_(source) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& problem) const {
    throw ConfigError(source_ + ": " + (key.empty() ? std::string() : key + ": ") + problem);
  }

  void OnlyKeys(const Json::Value& object, const std::string& where, const std::set<std::string>& allowed) const {
    for (const std::string& name : object.getMemberNames()) {
      if (allowed.count(name) == 0) Fail(Join(where, name), "unknown key");
    }
  }

  static std::string Join(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "." + name;
  }

  std::string Text(const Json::Value& v, const std::string& key) const {
    if (!v.isString() || v.asString().empty()) Fail(key, "expected a non-empty text");
    return v.asString();
  }

  long long Integer(const Json::Value& v, const std::string& key, long long low, long long high) const {
    // isInt64 is false above the signed 64-bit range, which is past every
    // limit used here.
    if (!v.isIntegral() || !v.isInt64() || v.asInt64() < low || v.asInt64() > high) {
      Fail(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v.asInt64();
  }

  bool Bool(const Json::Value& v, const std::string& key) const {
    if (!v.isBool()) Fail(key, "expected true or false");
    return v.asBool();
  }

 private:
  const std::string& source_;
};

// "gpio_inputs": [{"channel": 0, "chip": "gpiochip0", "line": 17,
//                  "active_low": false, "debounce_ms": 20}, ...].
void ReadGpioInputs(const Checker& check, const Json::Value& list, const std::string& key, RunnerConfig& config) {
  if (!list.isArray()) check.Fail(key, "expected a list of GPIO lines");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const std::string where = key + "[" + std::to_string(i) + "]";
    const Json::Value& j = list[i];
    if (!j.isObject()) check.Fail(where, "expected an object");
    check.OnlyKeys(j, where, {"channel", "chip", "line", "active_low", "debounce_ms"});
    GpioInputConfig input;
    input.channel = static_cast<int>(check.Integer(j["channel"], where + ".channel", 0, 1023));
    input.chip = check.Text(j["chip"], where + ".chip");
    input.line = static_cast<unsigned>(check.Integer(j["line"], where + ".line", 0, 65535));
    if (j.isMember("active_low")) input.active_low = check.Bool(j["active_low"], where + ".active_low");
    if (j.isMember("debounce_ms")) {
      input.debounce_ms = static_cast<int>(check.Integer(j["debounce_ms"], where + ".debounce_ms", 0, 10000));
    }
    for (const GpioInputConfig& other : config.gpio_inputs) {
      if (other.channel == input.channel)
        check.Fail(where + ".channel", "input " + std::to_string(input.channel) + " is given twice");
    }
    config.gpio_inputs.push_back(input);
  }
}

// "capture": "FILE" or {"file": "FILE", "max_mb": 16, "files": 5};
// "parity_check": "auto" | "on" | "off";
// "rs485": {"rts_on_send": true, "rts_after_send": false,
//           "delay_before_ms": 0, "delay_after_ms": 0}.
void ParseLineKeys(const Checker& check, const Json::Value& jp, PortConfig& port) {
  const std::string capture_key = port.where + ".capture";
  if (jp.isMember("capture")) {
    const Json::Value& jc = jp["capture"];
    if (jc.isObject()) {
      check.OnlyKeys(jc, capture_key, {"file", "max_mb", "files"});
      port.capture.path = check.Text(jc["file"], capture_key + ".file");
      if (jc.isMember("max_mb")) {
        port.capture.max_bytes =
            static_cast<std::uint64_t>(check.Integer(jc["max_mb"], capture_key + ".max_mb", 1, 1 << 20)) << 20;
      }
      if (jc.isMember("files")) {
        port.capture.files = static_cast<int>(check.Integer(jc["files"], capture_key + ".files", 1, 1000));
      }
    } else if (jc.isString()) {
      port.capture.path = check.Text(jc, capture_key);
    } else {
      check.Fail(capture_key, "expected a file name or an object with \"file\", \"max_mb\" and \"files\"");
    }
  }
  if (jp.isMember("parity_check")) {
    const std::string key = port.where + ".parity_check";
    const Json::Value& v = jp["parity_check"];
    const std::string text = v.isString() ? v.asString() : std::string();
    if (text == "auto") {
      port.parity_check = TtyLine::ParityCheck::kAuto;
    } else if (text == "on") {
      port.parity_check = TtyLine::ParityCheck::kOn;
    } else if (text == "off") {
      port.parity_check = TtyLine::ParityCheck::kOff;
    } else {
      check.Fail(key, "expected \"auto\", \"on\" or \"off\"");
    }
  }
  if (jp.isMember("rs485")) {
    const std::string key = port.where + ".rs485";
    const Json::Value& jr = jp["rs485"];
    if (!jr.isObject()) check.Fail(key, "expected an object");
    check.OnlyKeys(jr, key, {"rts_on_send", "rts_after_send", "delay_before_ms", "delay_after_ms"});
    port.rs485.enabled = true;
    if (jr.isMember("rts_on_send")) port.rs485.rts_on_send = check.Bool(jr["rts_on_send"], key + ".rts_on_send");
    if (jr.isMember("rts_after_send")) {
      port.rs485.rts_after_send = check.Bool(jr["rts_after_send"], key + ".rts_after_send");
    }
    if (jr.isMember("delay_before_ms")) {
      port.rs485.delay_before_ms =
          static_cast<int>(check.Integer(jr["delay_before_ms"], key + ".delay_before_ms", 0, 1000));
    }
    if (jr.isMember("delay_after_ms")) {
      port.rs485.delay_after_ms =
          static_cast<int>(check.Integer(jr["delay_after_ms"], key + ".delay_after_ms", 0, 1000));
    }
  }
}

// One key of a configuration object: its name, whether it is read when
// absent (a key that must be there reports its absence), and how its value
// is read. A table of them gives both the reading and the unknown-key check,
// so a key cannot be read without being allowed, or allowed without being
// read.
template <typename Target>
struct Key {
  const char* name;
  bool required;
  std::function<void(const Checker&, const Json::Value& value, const std::string& key, Target&)> read;
};

template <typename Target>
Key<Target> TextKey(const char* name, std::string Target::*field) {
  return {name, false, [field](const Checker& check, const Json::Value& value, const std::string& key, Target& target) {
            target.*field = check.Text(value, key);
          }};
}

template <typename Target>
Key<Target> IntegerKey(const char* name, int Target::*field, long long low, long long high) {
  return {name, false,
          [field, low, high](const Checker& check, const Json::Value& value, const std::string& key, Target& target) {
            target.*field = static_cast<int>(check.Integer(value, key, low, high));
          }};
}

// Rejects the keys `keys` does not name, then reads those present (and the
// required ones) in the table's order.
template <typename Target>
void ReadKeys(const Checker& check, const Json::Value& object, const std::string& where,
              const std::vector<Key<Target>>& keys, Target& target) {
  std::set<std::string> names;
  for (const Key<Target>& key : keys) names.insert(key.name);
  check.OnlyKeys(object, where, names);
  for (const Key<Target>& key : keys) {
    if (key.required || object.isMember(key.name)) {
      key.read(check, object[key.name], Checker::Join(where, key.name), target);
    }
  }
}

void ReadJournalMode(const Checker& check, const Json::Value& value, const std::string& key, RunnerConfig& config) {
  // The other modes of SQLite are not kept in the file: the devices'
  // connections would not see them.
  config.journal_mode = check.Text(value, key);
  if (config.journal_mode != "wal" && config.journal_mode != "delete")
    check.Fail(key, "expected \"wal\" or \"delete\"");
}

void ReadEventIndexes(const Checker& check, const Json::Value& value, const std::string& key, RunnerConfig& config) {
  config.event_indexes = check.Text(value, key);
  if (config.event_indexes != "created" && config.event_indexes != "always") {
    check.Fail(key, "expected \"created\" or \"always\"");
  }
}

void ReadRetention(const Checker& check, const Json::Value& jr, const std::string& key, RunnerConfig& config) {
  if (!jr.isObject()) check.Fail(key, "expected an object");
  check.OnlyKeys(jr, key, {"days", "rows", "batch_rows", "interval_s"});
  if (jr.isMember("days")) config.retention.days = static_cast<int>(check.Integer(jr["days"], key + ".days", 1, 36500));
  if (jr.isMember("rows")) config.retention.rows = check.Integer(jr["rows"], key + ".rows", 1, 1LL << 40);
  if (!config.retention.enabled()) check.Fail(key, "expected \"days\" or \"rows\"");
  if (jr.isMember("batch_rows")) {
    config.retention.batch_rows = static_cast<int>(check.Integer(jr["batch_rows"], key + ".batch_rows", 1, 100000));
  }
  if (jr.isMember("interval_s")) {
    config.retention.interval_s = static_cast<int>(check.Integer(jr["interval_s"], key + ".interval_s", 1, 86400));
  }
}

void ReadPlugins(const Checker& check, const Json::Value& plugins, const std::string& key, RunnerConfig& config) {
  if (!plugins.isArray() || plugins.empty()) check.Fail(key, "expected a list of at least one plug-in path");
  for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
    config.plugins.push_back(check.Text(plugins[i], key + "[" + std::to_string(i) + "]"));
  }
}

void ReadPorts(const Checker& check, const Json::Value& ports, const std::string& key, RunnerConfig& config) {
  if (!ports.isArray() || ports.empty()) check.Fail(key, "expected a list of at least one port");
  std::set<unsigned int> data_ids;
  std::set<std::string> port_devices;
  for (Json::ArrayIndex p = 0; p < ports.size(); ++p) {
    PortConfig port;
    port.where = key + "[" + std::to_string(p) + "]";
    const Json::Value& jp = ports[p];
    if (!jp.isObject()) check.Fail(port.where, "expected an object");
    check.OnlyKeys(jp, port.where, {"device", "devices", "capture", "parity_check", "rs485", "reply_timeout_ms"});
    port.device = check.Text(jp["device"], port.where + ".device");
    ParseLineKeys(check, jp, port);
    if (jp.isMember("reply_timeout_ms")) {
      port.reply_timeout_ms =
          static_cast<int>(check.Integer(jp["reply_timeout_ms"], port.where + ".reply_timeout_ms", 1, 60000));
    }
    if (!port_devices.insert(port.device).second) check.Fail(port.where + ".device", "port listed twice");
    const Json::Value& devices = jp["devices"];
    if (!devices.isArray() || devices.empty()) {
      check.Fail(port.where + ".devices", "expected a list of at least one device");
    }
    for (Json::ArrayIndex d = 0; d < devices.size(); ++d) {
      DeviceConfig device;
      device.where = port.where + ".devices[" + std::to_string(d) + "]";
      const Json::Value& jd = devices[d];
      if (!jd.isObject()) check.Fail(device.where, "expected an object");
      check.OnlyKeys(jd, device.where, {"type", "data_id", "settings"});
      device.type = check.Text(jd["type"], device.where + ".type");
      if (!jd.isMember("data_id")) check.Fail(device.where + ".data_id", "missing");
      device.data_id = static_cast<unsigned int>(
          check.Integer(jd["data_id"], device.where + ".data_id", 0, std::numeric_limits<unsigned int>::max()));
      if (!data_ids.insert(device.data_id).second) {
        check.Fail(device.where + ".data_id", "data id " + std::to_string(device.data_id) + " is used twice");
      }
      if (jd.isMember("settings")) {
        if (!jd["settings"].isObject()) check.Fail(device.where + ".settings", "expected an object");
        device.settings = jd["settings"];
      }
      port.devices.push_back(std::move(device));
    }
    config.ports.push_back(std::move(port));
  }
}

void ReadDigitalInputs(const Checker& check, const Json::Value& inputs, const std::string& key, RunnerConfig& config) {
  if (!inputs.isObject()) check.Fail(key, "expected an object of channel: value");
  for (const std::string& name : inputs.getMemberNames()) {
    const std::string channel_key = key + "." + name;
    std::size_t used = 0;
    int channel = -1;
    try {
      channel = std::stoi(name, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != name.size() || channel < 0) check.Fail(channel_key, "the channel must be a number from 0");
    config.digital_inputs[channel] = static_cast<int>(check.Integer(inputs[name], channel_key, -128, 255));
  }
}

void ReadUplink(const Checker& check, const Json::Value& value, const std::string&, RunnerConfig& config) {
  try {
    config.uplink = uplink::ParseUplinkConfig(value);
  } catch (const uplink::UplinkConfigError& e) {
    // The uplink's own reader names the key ("uplink.broker: ...").
    check.Fail("", e.what());
  }
}

// The configuration's top-level keys, read in this order.
const std::vector<Key<RunnerConfig>>& TopLevelKeys() {
  static const std::vector<Key<RunnerConfig>> keys = {
      TextKey("data_dir", &RunnerConfig::data_dir),
      TextKey("control_socket", &RunnerConfig::control_socket),
      IntegerKey("poll_interval_ms", &RunnerConfig::poll_interval_ms, 0, 3600000),
      IntegerKey("reply_timeout_ms", &RunnerConfig::reply_timeout_ms, 1, 60000),
      IntegerKey("offline_poll_interval_s", &RunnerConfig::offline_poll_interval_s, 0, 86400),
      IntegerKey("probe_timeout_ms", &RunnerConfig::probe_timeout_ms, 1, 60000),
      {"journal_mode", false, ReadJournalMode},
      IntegerKey("cache_write_interval_s", &RunnerConfig::cache_write_interval_s, 1, 86400),
      {"event_indexes", false, ReadEventIndexes},
      {"retention", false, ReadRetention},
      {"plugins", true, ReadPlugins},
      {"ports", true, ReadPorts},
      {"digital_inputs", false, ReadDigitalInputs},
      {"gpio_inputs", false, ReadGpioInputs},
      {"uplink", false, ReadUplink},
  };
  return keys;
}

}  // namespace

RunnerConfig ParseConfig(const std::string& text, const std::string& source) {
  Checker check(source);
  Json::Value root;
  std::string errors;
  if (!ParseJsonText(text, root, errors, /*reject_duplicate_keys=*/true)) check.Fail("", "not valid JSON: " + errors);
  if (!root.isObject()) check.Fail("", "expected a JSON object at the top");
  RunnerConfig config;
  config.source = source;
  ReadKeys(check, root, "", TopLevelKeys(), config);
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
