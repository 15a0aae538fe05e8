// Runner::Reload: a new configuration applied port by port, the ports it
// leaves as they were still running throughout.
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "runner/config_checks.h"
#include "runner/log.h"
#include "runner/runner.h"

namespace qelhost {
namespace {

bool SameRs485(const Rs485Config& a, const Rs485Config& b) {
  return a.enabled == b.enabled && a.rts_on_send == b.rts_on_send && a.rts_after_send == b.rts_after_send &&
         a.delay_before_ms == b.delay_before_ms && a.delay_after_ms == b.delay_after_ms;
}

int ReplyTimeout(const RunnerConfig& config, const PortConfig& port) {
  return port.reply_timeout_ms > 0 ? port.reply_timeout_ms : config.reply_timeout_ms;
}

// Whether the port runs exactly as before under `next`: same line settings,
// same timing, the same devices with the same settings in the same order.
bool PortUnchanged(const RunnerConfig& old_config, const PortConfig& old_port, const RunnerConfig& next,
                   const PortConfig& port) {
  if (old_port.device != port.device || old_port.capture.path != port.capture.path ||
      old_port.capture.max_bytes != port.capture.max_bytes || old_port.capture.files != port.capture.files ||
      old_port.parity_check != port.parity_check || !SameRs485(old_port.rs485, port.rs485) ||
      ReplyTimeout(old_config, old_port) != ReplyTimeout(next, port) ||
      old_config.poll_interval_ms != next.poll_interval_ms ||
      old_config.offline_poll_interval_s != next.offline_poll_interval_s ||
      old_config.probe_timeout_ms != next.probe_timeout_ms || old_port.devices.size() != port.devices.size()) {
    return false;
  }
  for (std::size_t i = 0; i < port.devices.size(); ++i) {
    const DeviceConfig& a = old_port.devices[i];
    const DeviceConfig& b = port.devices[i];
    if (a.type != b.type || a.data_id != b.data_id || a.settings != b.settings) return false;
  }
  return true;
}

const PortConfig* FindPort(const RunnerConfig& config, const std::string& device) {
  for (const PortConfig& port : config.ports) {
    if (port.device == device) return &port;
  }
  return nullptr;
}

bool SameGpioInputs(const std::vector<GpioInputConfig>& a, const std::vector<GpioInputConfig>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].channel != b[i].channel || a[i].chip != b[i].chip || a[i].line != b[i].line ||
        a[i].active_low != b[i].active_low || a[i].debounce_ms != b[i].debounce_ms) {
      return false;
    }
  }
  return true;
}

bool SameRetention(const RetentionPolicy& a, const RetentionPolicy& b) {
  return a.days == b.days && a.rows == b.rows && a.batch_rows == b.batch_rows && a.interval_s == b.interval_s;
}

// What only a restart can change: the folder the runner works in, the
// plug-ins loaded into it, its socket, the cache file's and the event
// database's settings, and the threads that are the runner's own (GPIO
// lines, retention, the uplink, whose connection is made once, at start).
void RefuseRestartOnlyChanges(const RunnerConfig& old_config, const RunnerConfig& next) {
  const struct {
    const char* key;
    bool changed;
  } keys[] = {
      {"data_dir", old_config.data_dir != next.data_dir},
      {"plugins", old_config.plugins != next.plugins},
      {"control_socket", old_config.control_socket != next.control_socket},
      {"journal_mode", old_config.journal_mode != next.journal_mode},
      {"cache_write_interval_s", old_config.cache_write_interval_s != next.cache_write_interval_s},
      {"event_indexes", old_config.event_indexes != next.event_indexes},
      {"retention", !SameRetention(old_config.retention, next.retention)},
      {"gpio_inputs", !SameGpioInputs(old_config.gpio_inputs, next.gpio_inputs)},
      {"uplink", old_config.uplink != next.uplink},
  };
  for (const auto& k : keys) {
    if (k.changed) throw ConfigError(next.source + ": " + k.key + ": changed; that takes a restart, not a reload");
  }
}

}  // namespace

std::string Runner::Reload(RunnerConfig next) {
  std::unique_lock<std::shared_mutex> lock(devices_mutex_);
  if (!started_) throw std::runtime_error("the runner is not running");
  ValidateConfig(next, base_);
  RefuseRestartOnlyChanges(config_, next);

  std::set<std::string> kept, stopped;
  for (const PortConfig& old_port : config_.ports) {
    const PortConfig* port = FindPort(next, old_port.device);
    if (port != nullptr && PortUnchanged(config_, old_port, next, *port)) {
      kept.insert(old_port.device);
    } else {
      stopped.insert(old_port.device);
    }
  }
  // Every device the new ports need is made once before anything stops, so
  // a type no plug-in makes or two speeds on one line leave the old set
  // running.
  for (const PortConfig& port : next.ports) {
    if (kept.count(port.device) != 0) continue;
    int baud = 0;
    for (const DeviceConfig& device_config : port.devices) {
      std::unique_ptr<QelSPDevice> device(plugins_->Create(device_config.type));
      if (!device) {
        throw ConfigError(next.source + ": " + device_config.where + ".type: no loaded plug-in makes \"" +
                          device_config.type + "\" devices");
      }
      if (baud != 0 && device->baud_rate_ != baud) {
        throw ConfigError(next.source + ": " + device_config.where + ": runs at " + std::to_string(device->baud_rate_) +
                          " baud, other devices on " + port.device + " at " + std::to_string(baud));
      }
      baud = device->baud_rate_;
    }
  }

  StopPortsNamed(stopped);
  const RunnerConfig old_config = config_;
  config_ = next;
  std::vector<std::unique_ptr<PortWorker>> ports;
  std::vector<Device> devices;
  std::vector<PortWorker*> started;
  std::string failures;
  int added = 0, restarted = 0;
  for (std::size_t i = 0; i < config_.ports.size(); ++i) {
    PortConfig& port_config = config_.ports[i];
    if (kept.count(port_config.device) != 0) {
      for (auto& port : ports_) {
        if (port && port->Name() == port_config.device) ports.push_back(std::move(port));
      }
      for (Device& device : devices_) {
        if (device.port == ports.back().get()) devices.push_back(std::move(device));
      }
      continue;
    }
    const PortConfig* before = FindPort(old_config, port_config.device);
    PortSet set;
    try {
      set = MakePort(port_config, i);
    } catch (const std::exception& e) {
      // The old devices of this port are gone already: it runs on as it was
      // configured before, or not at all when it is new.
      failures += std::string(failures.empty() ? "" : "; ") + e.what();
      LogError(std::string("reload: ") + e.what());
      if (before == nullptr) {
        config_.ports.erase(config_.ports.begin() + static_cast<long>(i));
        --i;
        continue;
      }
      port_config = *before;
      try {
        set = MakePort(port_config, i);
      } catch (const std::exception& again) {
        LogError("reload: " + port_config.device + " cannot run with its previous settings either: " + again.what());
        config_.ports.erase(config_.ports.begin() + static_cast<long>(i));
        --i;
        continue;
      }
    }
    (before == nullptr ? added : restarted) += 1;
    started.push_back(set.port.get());
    ports.push_back(std::move(set.port));
    for (Device& device : set.devices) devices.push_back(std::move(device));
  }
  ports_ = std::move(ports);
  devices_ = std::move(devices);
  for (PortWorker* port : started) port->Start();

  // An input whose configured value changed takes it; the others keep what
  // `ctl di` may have set meanwhile.
  for (const auto& input : config_.digital_inputs) {
    auto old = old_config.digital_inputs.find(input.first);
    if (old == old_config.digital_inputs.end() || old->second != input.second) {
      controller_->SetDi(input.first, input.second);
    }
  }
  // Capture files no port writes any more are closed.
  for (auto it = captures_.begin(); it != captures_.end();) {
    it = it->second.use_count() == 1 ? captures_.erase(it) : std::next(it);
  }

  const int removed = static_cast<int>(stopped.size()) - restarted;
  std::string summary = "reloaded " + config_.source + ": " + std::to_string(kept.size()) + " port(s) kept, " +
                        std::to_string(restarted) + " restarted, " + std::to_string(added) + " added, " +
                        std::to_string(removed < 0 ? 0 : removed) + " removed";
  if (!failures.empty()) throw std::runtime_error(summary + "; not applied: " + failures);
  return summary;
}

void Runner::StopPortsNamed(const std::set<std::string>& names) {
  std::vector<PortWorker*> stopping;
  for (auto& port : ports_) {
    if (names.count(port->Name()) != 0) stopping.push_back(port.get());
  }
  for (PortWorker* port : stopping) port->RequestStop();
  for (PortWorker* port : stopping) port->Stop();
  // Devices before their port's line, as at a stop: their destructors may
  // still reach the line.
  for (auto it = devices_.begin(); it != devices_.end();) {
    bool gone = false;
    for (PortWorker* port : stopping) gone = gone || it->port == port;
    it = gone ? devices_.erase(it) : std::next(it);
  }
  for (PortWorker* port : stopping) {
    port->DeviceLine()->Close();
    Log("port {} stopped", port->Name());
  }
  for (auto it = ports_.begin(); it != ports_.end();) {
    bool gone = false;
    for (PortWorker* port : stopping) gone = gone || it->get() == port;
    it = gone ? ports_.erase(it) : std::next(it);
  }
}

}  // namespace qelhost
