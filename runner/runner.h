#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "cards/card_control.h"
#include "cards/card_sync.h"
#include "framework/qel_controller.h"
#include "host/clock_trust.h"
#include "remote/remote_status.h"
#include "runner/config.h"
#include "runner/control_server.h"
#include "runner/event_retention.h"
#include "runner/plugins.h"
#include "runner/port_worker.h"
#include "runner/runner_status.h"
#include "runner/watchdog.h"

class FileCache;

namespace uplink {
class Uplink;
}
namespace remote {
class CardOperations;
class RemoteCommands;
}  // namespace remote

namespace qelhost {

class DeviceType;

// A reload that changed the running set only in part: some ports could not
// start as the new file has them (see Runner::Reload). What it says is what
// was applied and what was not.
class ReloadPartlyApplied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a reload asked for over the control socket went: applied whole, or
// the reason it was not (refused, or applied in part).
struct ReloadResult {
  bool applied = false;
  std::string text;  // the summary line, or why it was not applied
};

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
  // Before Start: makes each port's line in place of the real serial port,
  // so a runner can be driven on a scripted line. The line may come back
  // open already; a closed one is opened as a serial port would be, and an
  // Open that throws or returns false is a port that cannot be opened now.
  using LineOpener = std::function<std::shared_ptr<DuplexLine>(const std::string& device, int baud)>;
  void SetLineOpener(LineOpener opener) { open_line_ = std::move(opener); }
  // Before Start; the tests' fake GPIO chip (the default is libgpiod's).
  void SetGpioOpener(GpioOpener opener) { open_gpio_ = std::move(opener); }
  // Before Start: what answers {"cmd": "reload"} on a control connection's
  // thread. It runs the reload where reloads run (the service loop's
  // thread) and waits for the outcome. Without one the request is refused.
  using ReloadHandler = std::function<ReloadResult()>;
  void SetReloadHandler(ReloadHandler handler) { reload_handler_ = std::move(handler); }
  // Lets each port's current exchange end, deletes the devices, closes the
  // ports and removes the socket. Safe to call twice.
  void Stop();

  // Applies a new configuration without a stop (SIGHUP, a control
  // request): it is validated as at start (ValidateConfig) and refused
  // whole, with the running set left as it was, when it is wrong, when a new
  // port's devices cannot be made, or when it changes a key whose row in the
  // key tables (RunnerKeys, runner/config.cpp) says only a restart can
  // change it. Ports added, removed or changed (a key whose row restarts its
  // port) are stopped and started anew, and so is a port an earlier reload
  // left failed; the others keep their threads, devices and link figures.
  // Keys applied live (digital_inputs values) are set.
  //
  // A changed port that cannot start with its new settings is put back with
  // its old ones; one that cannot open with those either stays, with its
  // devices, not open (failed), and its thread tries to open it once per
  // cycle; a new one that cannot start is left out. No door of the running
  // set is ever dropped for a port that would not open.
  //
  // Returns the summary line (ports kept, restarted, added, removed).
  // Throws ConfigError (or std::runtime_error when not started) with
  // nothing changed, and ReloadPartlyApplied, naming what was put back,
  // failed or left out, when a port did not start as the file says. Not
  // beside Start or Stop; the watched threads change, so a watchdog is made
  // anew after it.
  std::string Reload(RunnerConfig next);

  // Answers one control request (the control socket's handler):
  // {"cmd": "status"} (StatusJson), {"cmd": "metrics"} (MetricsText, in
  // "text"), {"cmd": "di", "channel": C, "value": V},
  // {"cmd": "ioctl", "data_id": D, "code": C, "input": "TEXT"},
  // {"cmd": "reload"} (through the reload handler; waits for the reload's
  // outcome, holding no lock: the reload takes the devices lock), and
  // {"cmd": "door.open"} and "cards.*" (CardControl, cards/card_control.h;
  // an ioctl and a door opening wait for their port as an ioctl does). Each holds
  // the devices lock shared, status and metrics only while the snapshot is
  // taken. An ioctl keeps it while its port gets to the request, up to
  // kIoctlWait (30 s, runner_control.cpp), and then through the request's
  // own exchange (one reply timeout), so a reload may wait that long.
  // `peer` is who asked (the audit log names them).
  Json::Value AnswerControlRequest(const Json::Value& request, const ControlPeer& peer = ControlPeer::Self());
  // Every device's last block, decoded, with its bus address, its link
  // figures, its store and clock health when the device publishes them, its
  // port's captures, and the uplink's figures; taken under the devices lock
  // (shared), so never call it with that lock held. Any thread.
  RunnerStatus Status() const;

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
  // With "commands": the service over the cards and the doors, subscribed
  // on `link`, which has not started yet (runner_remote.cpp). Stopped
  // before the uplink and the cards.
  void StartRemote(uplink::Uplink& link);
  void StopRemote();
  std::optional<remote::RemoteStatus> RemoteStatusNow() const;
  void StartClockTrust();
  // One port of the configuration with its devices made and initialised,
  // not started; `index` is its place in the configuration (captures).
  struct PortSet {
    std::unique_ptr<PortWorker> port;
    std::vector<Device> devices;
  };
  // `keep_unopened`: a line that cannot be opened now is no failure; the
  // port is made not open and its thread tries again once per cycle.
  PortSet MakePort(const PortConfig& port_config, std::size_t index, bool keep_unopened = false);
  // Stops the ports whose names are in `names` and deletes their devices.
  void StopPortsNamed(const std::set<std::string>& names);
  std::shared_ptr<DuplexLine> WrapLine(std::shared_ptr<DuplexLine> line, const PortConfig& port, std::size_t index);
  // The card ledger's tables, made at start; a ledger that cannot be used
  // leaves cards_problem_ saying why, and card requests are refused.
  void MakeCardTables();
  // The sync over every door whose type keeps card lists, each door's lane
  // its port's background lane, and the control requests over it; made
  // anew when a reload changes the ports (with devices_mutex_ held
  // exclusively, or before the control socket answers). Resume carries on
  // the runs a stop cut short, once the ports run.
  void StartCards();
  void ResumeCards();
  void StopCards();
  // The rest: with devices_mutex_ held (shared at least).
  Json::Value Ioctl(const Json::Value& request, const ControlPeer& peer);
  Json::Value AnswerCardRequest(const Json::Value& request, const ControlPeer& peer);
  // A door's opening on its port, waiting for it as an ioctl does.
  RunDoorRequest DoorOpener() const;
  void AuditIoctl(const ControlPeer& peer, unsigned int data_id, int code, const std::string& input,
                  const std::string& outcome) const;
  const Device& FindDevice(unsigned int data_id) const;
  // A device's last block: published since the start, else the cached one.
  BlockView LastBlock(const DeviceType* type, unsigned int data_id) const;
  // A report the device keeps in the cache under "<data_id><suffix>" (its
  // store health, its clock health); null when it has made none.
  Json::Value DeviceReport(unsigned int data_id, const char* suffix) const;

  RunnerConfig config_;
  // The folder the runner was started in: relative paths of a reloaded file
  // are taken from there, as they were at start.
  std::string base_;
  // The devices lock. Held shared by a control request and by Status(),
  // which read devices_, ports_, port_captures_ and uplink_; exclusively by
  // a reload, which replaces them, and by StartUplink, which puts uplink_ in
  // place. Lock order: devices_mutex_ before a port's PortWorker::mutex_
  // (an ioctl queued on its port), a door's LinkHealth lock (its link
  // figures) and the uplink's figures lock. The uplink's threads take it
  // through the door-state callback (Status()), so nothing may wait for
  // those threads (stop or destroy the uplink) while holding it. Start,
  // Reload and Stop run on one thread, the main one.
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
  // Ports a reload left failed (kept not open with their old settings), by
  // device: the next reload starts them anew whatever its file says.
  std::set<std::string> failed_ports_;
  ReloadHandler reload_handler_;
  std::unique_ptr<ControlServer> control_;
  // Before retention_, which asks it, so that it goes after.
  std::unique_ptr<ClockTrust> clock_trust_;
  std::unique_ptr<EventRetention> retention_;
  std::unique_ptr<uplink::Uplink> uplink_;
  // Under devices_mutex_ as devices_ is: a reload replaces them with the
  // ports. The lanes point into ports_, so they go before it.
  std::string cards_problem_;
  std::vector<std::unique_ptr<CardPort>> card_lanes_;
  std::unique_ptr<CardSync> card_sync_;
  std::unique_ptr<CardControl> cards_;
  // Made before the uplink starts, stopped before it stops; they reach the
  // cards only through devices_mutex_.
  std::unique_ptr<remote::CardOperations> remote_operations_;
  std::unique_ptr<remote::RemoteCommands> remote_;
  bool started_ = false;
};

}  // namespace qelhost
