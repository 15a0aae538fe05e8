// Runner::Reload: a new configuration applied port by port, the ports it
// leaves as they were still running throughout.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/remote_commands.h"
#include "runner/config_checks.h"
#include "runner/log.h"
#include "runner/runner.h"

namespace qelhost {
namespace {

using config_keys::Change;
using config_keys::OnReload;

const PortConfig* FindPort(const RunnerConfig& config, const std::string& device) {
  for (const PortConfig& port : config.ports) {
    if (port.device == device) return &port;
  }
  return nullptr;
}

bool Under(const std::string& key, const std::string& where) {
  return key == where || key.rfind(where + ".", 0) == 0 || key.rfind(where + "[", 0) == 0;
}

// A key the reload applies to the running set: what it does with the old
// and the new configuration.
using LiveApply = std::function<void(const RunnerConfig& old_config, const RunnerConfig& next)>;

// What a reload changes, from the key tables: every changed key's rule
// decides. A key whose change takes a restart refuses the reload, and so
// does a live key the reload has no way to apply, so no change is ever
// silently left out.
struct ReloadPlan {
  bool every_port = false;              // a key outside "ports" that the ports read
  std::set<std::string> changed_ports;  // by device, in both configurations
  std::vector<std::string> live;        // top-level keys to apply
};

ReloadPlan PlanReload(const RunnerConfig& old_config, const RunnerConfig& next,
                      const std::map<std::string, LiveApply>& live) {
  std::vector<Change> changes;
  // Ports are matched by device, not by their place in the list: one added
  // in front leaves the others as they were.
  for (const config_keys::Key<RunnerConfig>& key : RunnerKeys().keys()) {
    if (key.name != "ports") key.compare(old_config, next, key.name, key.on_reload, changes);
  }
  for (const PortConfig& port : next.ports) {
    if (const PortConfig* old_port = FindPort(old_config, port.device)) {
      PortKeys().Compare(*old_port, port, port.where, changes);
    }
  }
  ReloadPlan plan;
  for (const Change& change : changes) {
    const std::string top = change.key.substr(0, change.key.find_first_of(".["));
    const bool applied = change.on_reload == OnReload::kLive && live.count(top) != 0;
    if (change.on_reload == OnReload::kRefused || (change.on_reload == OnReload::kLive && !applied)) {
      throw ConfigError(next.source + ": " + change.key + ": changed; that takes a restart, not a reload");
    }
    if (applied) {
      if (std::find(plan.live.begin(), plan.live.end(), top) == plan.live.end()) plan.live.push_back(top);
      continue;
    }
    const PortConfig* port = nullptr;
    for (const PortConfig& candidate : next.ports) {
      if (Under(change.key, candidate.where)) port = &candidate;
    }
    if (port == nullptr) {
      plan.every_port = true;
    } else {
      plan.changed_ports.insert(port->device);
    }
  }
  return plan;
}

}  // namespace

std::string Runner::Reload(RunnerConfig next) {
  std::unique_lock<std::shared_mutex> lock(devices_mutex_);
  if (!started_) throw std::runtime_error("the runner is not running");
  ValidateConfig(next, base_);
  const std::map<std::string, LiveApply> live = {
      {"clock_confirmed",
       [this](const RunnerConfig&, const RunnerConfig& next_config) {
         clock_trust_->SetConfirmed(next_config.clock_confirmed);
         clock_trust_->Refresh();
       }},
      // An input whose configured value changed takes it; the others keep
      // what `ctl di` may have set meanwhile.
      {"digital_inputs",
       [this](const RunnerConfig& old_config, const RunnerConfig& next_config) {
         for (const auto& input : next_config.digital_inputs) {
           auto old = old_config.digital_inputs.find(input.first);
           if (old == old_config.digital_inputs.end() || old->second != input.second) {
             controller_->SetDi(input.first, input.second);
           }
         }
       }},
      // Clients, grants, keys and limits, from the next request on: a
      // client taken out is refused from now.
      {"commands",
       [this](const RunnerConfig&, const RunnerConfig& next_config) {
         if (remote_) remote_->Reconfigure(*next_config.commands);
       }},
  };
  ReloadPlan plan = PlanReload(config_, next, live);
  // The one live key a file can refuse (a client's key that cannot be
  // used): applied before anything else changes, so that its refusal leaves
  // the running set as it was.
  const auto commands = std::find(plan.live.begin(), plan.live.end(), "commands");
  if (commands != plan.live.end()) {
    try {
      live.at("commands")(config_, next);
    } catch (const std::runtime_error& e) {
      throw ConfigError(next.source + ": " + e.what());
    }
    plan.live.erase(commands);
  }

  // A port an earlier reload left failed starts anew, so a reload of a good
  // file brings it back at once, even one that equals its old settings.
  std::set<std::string> kept, stopped;
  for (const PortConfig& old_port : config_.ports) {
    if (!plan.every_port && plan.changed_ports.count(old_port.device) == 0 &&
        FindPort(next, old_port.device) != nullptr && failed_ports_.count(old_port.device) == 0) {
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

  // The card sync's doors are those of the ports: when any port stops or
  // starts, it stops with them and starts again over the new set, carrying
  // on the runs it was in.
  bool ports_change = !stopped.empty();
  for (const PortConfig& port : next.ports) ports_change = ports_change || kept.count(port.device) == 0;
  if (ports_change) StopCards();
  StopPortsNamed(stopped);
  const RunnerConfig old_config = config_;
  config_ = next;
  failed_ports_.clear();
  std::vector<std::unique_ptr<PortWorker>> ports;
  std::vector<Device> devices;
  std::vector<PortWorker*> started;
  // What did not go as the file says, port by port, for the log and the
  // reload's outcome.
  std::string failures;
  auto not_applied = [&failures](const std::string& text) {
    failures += (failures.empty() ? "" : "; ") + text;
    LogError("reload: " + text);
  };
  int added = 0, restarted = 0, put_back = 0;
  for (std::size_t i = 0; i < config_.ports.size(); ++i) {
    PortConfig& port_config = config_.ports[i];
    if (kept.count(port_config.device) != 0) {
      PortWorker* moved = nullptr;
      for (auto& port : ports_) {
        if (port && port->Name() == port_config.device) {
          ports.push_back(std::move(port));
          moved = ports.back().get();
        }
      }
      // A port thread is named after its line, which is the configured
      // device; one that is not would otherwise take another port's devices.
      if (moved == nullptr) {
        not_applied(port_config.device + ": no running port of that name to keep");
        config_.ports.erase(config_.ports.begin() + static_cast<long>(i));
        --i;
        continue;
      }
      for (Device& device : devices_) {
        if (device.port == moved) devices.push_back(std::move(device));
      }
      continue;
    }
    const PortConfig* before = FindPort(old_config, port_config.device);
    PortSet set;
    try {
      set = MakePort(port_config, i);
      (before == nullptr ? added : restarted) += 1;
    } catch (const std::exception& e) {
      if (before == nullptr) {
        not_applied(port_config.device + ": a new port, left out: " + e.what());
        config_.ports.erase(config_.ports.begin() + static_cast<long>(i));
        --i;
        continue;
      }
      // Its old devices are gone already: it runs on as it was configured
      // before. When its line will not open even so, it stays with its
      // devices, not open, and its thread keeps trying.
      port_config = *before;
      try {
        set = MakePort(port_config, i, /*keep_unopened=*/true);
      } catch (const std::exception& again) {
        not_applied(port_config.device + ": removed: cannot start with the new settings (" + e.what() +
                    ") nor with its previous ones (" + again.what() + ")");
        config_.ports.erase(config_.ports.begin() + static_cast<long>(i));
        --i;
        continue;
      }
      if (set.port->PortOpen()) {
        ++put_back;
        not_applied(port_config.device + ": put back with its previous settings: " + e.what());
      } else {
        failed_ports_.insert(port_config.device);
        not_applied(port_config.device + ": failed: cannot start with the new settings (" + e.what() +
                    ") and does not open with its previous ones; kept with them, not open, tried again every "
                    "poll interval");
      }
    }
    started.push_back(set.port.get());
    ports.push_back(std::move(set.port));
    for (Device& device : set.devices) devices.push_back(std::move(device));
  }
  ports_ = std::move(ports);
  devices_ = std::move(devices);
  for (PortWorker* port : started) port->Start();
  if (ports_change) {
    StartCards();
    ResumeCards();
  }

  for (const std::string& key : plan.live) live.at(key)(old_config, config_);
  // Capture files no port writes any more are closed.
  for (auto it = port_captures_.begin(); it != port_captures_.end();) {
    bool running = false;
    for (const auto& port : ports_) running = running || port->Name() == it->first;
    it = running ? std::next(it) : port_captures_.erase(it);
  }
  for (auto it = captures_.begin(); it != captures_.end();) {
    it = it->second.use_count() == 1 ? captures_.erase(it) : std::next(it);
  }

  int removed = 0;
  for (const std::string& device : stopped) removed += FindPort(config_, device) == nullptr ? 1 : 0;
  std::string summary = "reloaded " + config_.source + ": " + std::to_string(kept.size()) + " port(s) kept, " +
                        std::to_string(restarted) + " restarted, " + std::to_string(added) + " added, " +
                        std::to_string(removed) + " removed";
  if (failures.empty()) return summary;
  summary += ", " + std::to_string(put_back) + " put back, " + std::to_string(failed_ports_.size()) + " failed";
  throw ReloadPartlyApplied(summary + "; not applied: " + failures);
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
