#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/config_keys.h"
#include "host/pcap_capture.h"
#include "host/rs485_mode.h"
#include "host/tty_line.h"
#include "remote/remote_config.h"
#include "runner/event_retention.h"
#include "runner/gpio_inputs.h"
#include "uplink/uplink_config.h"

namespace qelhost {

// A configuration that cannot be used. The text names the file and the key,
// e.g. "site.json: ports[0].devices[1].data_id: expected an integer from 0 to
// 4294967295"; the runner exits with code 2 on it.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceConfig {
  std::string type;
  unsigned int data_id = 0;
  Json::Value settings{Json::objectValue};
  std::string where;  // "ports[0].devices[1]", for messages
};

struct PortConfig {
  std::string device;
  std::vector<DeviceConfig> devices;
  PcapCapture::Options capture;  // path empty: not captured on its own
  TtyLine::ParityCheck parity_check = TtyLine::ParityCheck::kAuto;
  Rs485Config rs485;

  // How its line is opened, by `run` and by `check` alike.
  TtyLine::Options LineOptions() const {
    TtyLine::Options options;
    options.parity_check = parity_check;
    options.rs485 = rs485;
    return options;
  }
  std::string where;         // "ports[0]"
  int reply_timeout_ms = 0;  // 0: the top-level reply_timeout_ms
};

struct RunnerConfig {
  std::string source;    // the file it came from, for messages
  std::string data_dir;  // required by ValidateConfig; empty when the file gives none
  std::vector<std::string> plugins;
  std::string control_socket;  // empty: no control socket
  int poll_interval_ms = 1000;
  // The rounds' interval while card requests keep a port busy.
  int busy_poll_interval_ms = 5000;
  int reply_timeout_ms = 1000;
  int offline_poll_interval_s = 30;
  // A probe of an offline door waits this long for its first byte (never
  // longer than the port's reply timeout).
  int probe_timeout_ms = 300;
  std::vector<PortConfig> ports;
  std::map<int, int> digital_inputs;  // zero-based channel -> value
  std::vector<GpioInputConfig> gpio_inputs;
  // Journal mode of an event database the runner creates: "wal" (one sync
  // per saved event) or "delete" (SQLite's rollback journal, four). A file
  // that exists keeps its own.
  std::string journal_mode = "wal";
  // Indexes for `qelhost events` are made on an event table the runner
  // creates; on an existing one only when this is "always" (default
  // "created"), since another program may own that file.
  std::string event_indexes = "created";
  // "retention": {"days": N} and/or {"rows": N}, with "batch_rows" and
  // "interval_s": old events deleted off the save path. Off when absent.
  RetentionPolicy retention;
  // The operator has checked the unit's clock: it is trusted for setting
  // controllers and ageing events without time synchronisation, and
  // whatever the stored events say of it (host/clock_trust.h).
  bool clock_confirmed = false;
  // How long a cached block that changed only in its time stamp may wait for
  // the file; any other change is written at once.
  int cache_write_interval_s = 60;
  // The MQTT uplink; none when the key is not there.
  std::optional<uplink::UplinkConfig> uplink;
  // Commands from the network, through the uplink's broker; none taken
  // when the key is not there. Its paths are taken against the folder of
  // the configuration file, where the keys are kept.
  std::optional<remote::RemoteConfig> commands;

  // Makes the relative paths (data_dir, plugins with a slash, control_socket,
  // port devices and captures) absolute against `base`, so the runner can work in data_dir;
  // those of "commands" against the configuration file's folder.
  // Throws ConfigError when the control socket's path grows too long.
  void ResolvePaths(const std::string& base);

  // Throws ConfigError naming both entries when two ports reach the same
  // line (one of them through a link, say): two threads would drive one
  // half-duplex bus. Ports that cannot be reached are left to their open.
  void CheckDistinctLines() const;
};

// The configuration's keys: how each is read and checked, and what a reload
// does when it changed (see host/config_keys.h). The port table is also a row
// of the top-level one ("ports"); a reload compares ports matched by device.
const config_keys::KeyTable<RunnerConfig>& RunnerKeys();
const config_keys::KeyTable<PortConfig>& PortKeys();

// Parses the configuration text; `source` names it in errors. Unknown keys
// are errors too: a misspelt key must not be ignored silently.
RunnerConfig ParseConfig(const std::string& text, const std::string& source);
RunnerConfig LoadConfig(const std::string& path);

}  // namespace qelhost
