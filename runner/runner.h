#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "framework/qel_controller.h"
#include "runner/config.h"
#include "runner/control_server.h"
#include "runner/event_retention.h"
#include "runner/plugins.h"
#include "runner/port_worker.h"
#include "runner/watchdog.h"

class FileCache;

namespace uplink {
class Uplink;
}

namespace qelhost {

struct RunnerOptions {
  bool trace = false;  // log every byte, parity and pause on every port
  // Every port's traffic into one pcap file (path empty: none); a port's
  // own "capture" key adds its own file.
  PcapCapture::Options capture;
  // With the configuration's "retention": rows with an id above the
  // number this answers are kept (a forwarder's last acknowledged id).
  RetentionFloor retention_floor;
};

// Stands where the monitoring daemon stands: loads the plug-ins, makes one
// device per configured door, drives every port on its own thread and
// answers the control socket.
class Runner {
 public:
  Runner(RunnerConfig config, RunnerOptions options = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Works in data_dir from here on (the devices open the relative
  // "QelDevice.db"). Throws ConfigError for what the configuration got
  // wrong (a plug-in that does not load, a type no plug-in makes, settings a
  // device rejects) and std::runtime_error for the rest (a port that cannot
  // be opened or cannot do mark/space parity, the database, the socket).
  void Start();
  // Before Start: opens each port's line (already open) in place of the
  // real serial port, so a runner can be driven on a scripted line.
  using LineOpener = std::function<std::shared_ptr<DuplexLine>(const std::string& device, int baud)>;
  void SetLineOpener(LineOpener opener) { open_line_ = std::move(opener); }
  // Before Start; the tests' fake GPIO chip (the default is libgpiod's).
  void SetGpioOpener(GpioOpener opener) { open_gpio_ = std::move(opener); }
  // Lets each port's current exchange end, deletes the devices, closes the
  // ports and removes the socket. Safe to call twice.
  void Stop();

  // Applies a new configuration without a stop (SIGHUP): it is validated as
  // at start (ValidateConfig) and refused whole, with the running set left
  // as it was, when it is wrong, when a new port's devices cannot be made,
  // or when it changes what takes a restart (data_dir, plugins,
  // control_socket, journal_mode, cache_write_interval_s). Ports added,
  // removed or changed (any line setting, timing, device or device setting)
  // are stopped and started anew; the others keep their threads, devices
  // and link figures. Changed digital_inputs values are set. Returns a
  // summary line. Throws ConfigError for a configuration fault and
  // std::runtime_error when a changed port could not start (it then runs on
  // with its previous settings where it can). Not beside Start or Stop; the
  // watched threads change, so a watchdog is made anew after it.
  std::string Reload(RunnerConfig next);

  // A control request (the socket's handler): {"cmd": "status"},
  // {"cmd": "di", "channel": C, "value": V},
  // {"cmd": "ioctl", "data_id": D, "code": C, "input": "TEXT"},
  // {"cmd": "metrics"} (the status as Prometheus text, in "text").
  Json::Value Handle(const Json::Value& request);
  // Every device's last block, decoded, with its bus address, its link
  // figures ("link", see LinkJson) and its store and clock health when the
  // device publishes them (cache entries "<data_id>:store_health",
  // "<data_id>:clock_health").
  Json::Value Status() const;

  // The port threads with their heartbeats, for a watchdog; valid until Stop.
  std::vector<WatchedThread> WatchedThreads() const;

  const RunnerConfig& config() const { return config_; }
  // The MQTT uplink; null when none is configured. Its AckedId() is the
  // retention's hold-back: every row above it must be kept.
  const uplink::Uplink* uplink() const { return uplink_.get(); }
  std::shared_ptr<QelController> controller() const { return controller_; }

 private:
  struct Device {
    DeviceConfig config;
    std::unique_ptr<QelSPDevice> device;
    PortWorker* port = nullptr;
  };

  void StartPorts();
  void StartUplink();
  // One port of the configuration with its devices made and initialised,
  // not started; `index` is its place in the configuration (captures).
  struct PortSet {
    std::unique_ptr<PortWorker> port;
    std::vector<Device> devices;
  };
  PortSet MakePort(const PortConfig& port_config, std::size_t index);
  // Stops the ports whose names are in `names` and deletes their devices.
  void StopPortsNamed(const std::set<std::string>& names);
  std::shared_ptr<DuplexLine> WrapLine(std::shared_ptr<DuplexLine> line, const PortConfig& port, std::size_t index);
  Json::Value Ioctl(const Json::Value& request);
  // A report the device keeps in the cache under "<data_id><suffix>" (its
  // store health, its clock health); null when it has made none.
  Json::Value DeviceReport(unsigned int data_id, const char* suffix) const;

  RunnerConfig config_;
  // The folder the runner was started in: relative paths of a reloaded file
  // are taken from there, as they were at start.
  std::string base_;
  // Held shared by control requests, which read devices_ and ports_, and
  // exclusively by a reload, which replaces them.
  mutable std::shared_mutex devices_mutex_;
  RunnerOptions options_;
  LineOpener open_line_;
  GpioOpener open_gpio_;
  std::unique_ptr<GpioInputs> gpio_;
  // Declared first so it goes last: device code lives in the plug-ins.
  std::unique_ptr<PluginSet> plugins_;
  std::shared_ptr<FileCache> cache_;
  std::shared_ptr<QelController> controller_;
  std::map<std::string, std::shared_ptr<PcapCapture>> captures_;                    // by file
  std::map<std::string, std::vector<std::shared_ptr<PcapCapture>>> port_captures_;  // by port name
  std::vector<std::unique_ptr<PortWorker>> ports_;
  std::vector<Device> devices_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<EventRetention> retention_;
  std::unique_ptr<uplink::Uplink> uplink_;
  bool started_ = false;
};

}  // namespace qelhost
