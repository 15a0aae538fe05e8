// Runner: start-up (the plug-ins, the database, the cache, the ports, the
// socket, the uplink, retention) and stop.
#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "device_types/device_types.h"
#include "device_types/door/event_table.h"
#include "framework/unit_clock.h"
#include "host/capturing_line.h"
#include "host/file_cache.h"
#include "host/private_file.h"
#include "host/tracing_line.h"
#include "remote/card_operations.h"
#include "remote/remote_commands.h"
#include "runner/config_checks.h"
#include "runner/data_dir_check.h"
#include "runner/event_db.h"
#include "runner/event_db_health.h"
#include "runner/gpio_line_gpiod.h"
#include "runner/log.h"
#include "runner/runner_cache.h"
#include "runner/uplink_status.h"
#include "store/database.h"
#include "uplink/uplink.h"

namespace qelhost {
namespace {

// The runner's unit: device log lines join the runner's own, once.
class RunnerController : public QelController {
 public:
  using QelController::QelController;
  void Log(const std::string& line) override {
    KeepLog(line);
    LogLine("device: " + line);
  }
};

// A clock that jumps (a time service's first step, an operator's `date`) is
// judged again within this.
constexpr std::chrono::seconds kClockCheckPeriod(30);

}  // namespace

Runner::Runner(RunnerConfig config, RunnerOptions options) : config_(std::move(config)), options_(options) {}

Runner::~Runner() { Stop(); }

void Runner::Start() {
  if (started_) return;
  base_ = std::filesystem::current_path().string();
  ValidateConfig(config_, base_);
  if (!options_.capture.path.empty()) options_.capture.path = std::filesystem::absolute(options_.capture.path).string();
  if (std::optional<std::string> problem = DataDirProblem(config_.data_dir)) {
    throw std::runtime_error(config_.source + ": " + *problem);
  }
  // Found before anything is made, as `check` finds them.
  const std::vector<std::string> missing = MachineProblems(config_, open_gpio_ ? GpioProbe() : GpiodLineProblem);
  if (!missing.empty()) throw std::runtime_error(missing.front());
  std::error_code ec;
  MakePrivateDirectories(config_.data_dir, ec);
  if (ec) throw std::runtime_error("cannot work in data_dir " + config_.data_dir + ": " + ec.message());
  // Checked once the folder is there, also when this start made it.
  const std::vector<std::string> untrusted = DataDirTrustProblems(config_.data_dir, config_.control_socket);
  if (!untrusted.empty()) {
    std::string text = untrusted.front();
    for (std::size_t i = 1; i < untrusted.size(); ++i) text += "; and " + untrusted[i];
    throw std::runtime_error(text);
  }
  std::filesystem::current_path(config_.data_dir, ec);
  if (ec) throw std::runtime_error("cannot work in data_dir " + config_.data_dir + ": " + ec.message());

  plugins_ = std::make_unique<PluginSet>();
  for (std::size_t i = 0; i < config_.plugins.size(); ++i) {
    try {
      plugins_->Load(config_.plugins[i]);
    } catch (const PluginError& e) {
      throw ConfigError(config_.source + ": plugins[" + std::to_string(i) + "]: " + e.what());
    }
  }
  // Each device's connection says once how durable its saves are.
  store::database::set_open_report([](const std::string& line) { LogLine(line); });
  // A database that cannot take events now is no reason to stop: a save
  // succeeds again once the fault is put right (the device reopens its
  // connection), and until then the controller keeps the swipes it was not
  // told are stored. Only a file that is not there and cannot be made stops
  // the start: there would be no table to save into.
  std::optional<std::string> problem;
  try {
    Log("{}", EnsureEventDatabase(kEventDatabase, config_.journal_mode, config_.event_indexes == "always"));
  } catch (const std::runtime_error& e) {
    std::error_code exists_ec;
    if (!std::filesystem::exists(kEventDatabase, exists_ec)) throw;
    problem = e.what();
  }
  if (std::optional<std::string> cause = EventDatabaseWriteProblem(kEventDatabase)) problem = cause;
  if (problem) {
    Log("warning: event database {}/{} cannot take events now: {}; running on, saves resume once that is put right",
        config_.data_dir, kEventDatabase, *problem);
  }
  MakeCardTables();

  // Blocks are stamped anew at every round; the file follows a change of
  // state at once and a new time stamp only once per interval, off the port
  // threads, so an idle unit does not wear its flash.
  std::map<std::string, const DeviceType*> stamped;
  for (const PortConfig& port : config_.ports) {
    for (const DeviceConfig& device : port.devices) {
      const DeviceType* type = FindDeviceType(device.type);
      if (type == nullptr) continue;
      for (const std::string& key : type->CacheKeys(device.data_id)) stamped[key] = type;
    }
  }
  // By its full path: the cache's thread writes it, whatever directory the
  // process is in by then.
  cache_ = std::make_shared<FileCache>(config_.data_dir + "/" + kCacheFile,
                                       std::chrono::seconds(config_.cache_write_interval_s),
                                       CacheChangeTest(std::move(stamped)));
  controller_ = std::make_shared<RunnerController>(std::make_shared<RunnerCache>(cache_));
  StartClockTrust();
  for (const auto& input : config_.digital_inputs) controller_->SetDi(input.first, input.second);

  try {
    if (!config_.gpio_inputs.empty()) {
      auto controller = controller_;
      gpio_ = std::make_unique<GpioInputs>(config_.gpio_inputs, open_gpio_ ? open_gpio_ : GpioOpener(OpenGpiodLine),
                                           [controller](int channel, int value, boost::posix_time::ptime at) {
                                             if (at.is_special()) {
                                               controller->SetDi(channel, value);
                                             } else {
                                               controller->SetDiAt(channel, value, at);
                                             }
                                           });
      Log("{} digital input(s) from GPIO lines", config_.gpio_inputs.size());
    }
    StartPorts();
    // Before the socket answers: its card requests find the sync there.
    StartCards();
    if (!config_.control_socket.empty()) {
      // As for data_dir: `check` passes a folder that is not there yet
      // when its parent takes it.
      std::error_code folder_ec;
      MakePrivateDirectories(std::filesystem::path(config_.control_socket).parent_path().string(), folder_ec);
      if (folder_ec) {
        throw std::runtime_error(config_.source + ": control_socket: cannot make the folder of " +
                                 config_.control_socket + ": " + folder_ec.message());
      }
      control_ = std::make_unique<ControlServer>(
          config_.control_socket,
          [this](const Json::Value& request, const ControlPeer& peer) { return AnswerControlRequest(request, peer); });
      control_->Start();
      Log("control socket {}", config_.control_socket);
    }
  } catch (...) {
    started_ = true;
    Stop();
    throw;
  }
  for (auto& port : ports_) port->Start();
  ResumeCards();
  if (gpio_) gpio_->Start();
  started_ = true;
  if (config_.uplink) StartUplink();
  if (config_.retention.enabled()) {
    // Rows the broker has not acknowledged are the uplink's outbox: retention
    // never deletes past the acknowledged id.
    RetentionFloor floor = options_.retention_floor;
    if (uplink_) {
      const uplink::Uplink* forwarder = uplink_.get();
      floor = [forwarder, outer = options_.retention_floor]() -> std::optional<long long> {
        long long acked = forwarder->AckedId();
        if (outer) {
          if (const std::optional<long long> other = outer()) acked = std::min(acked, *other);
        }
        return acked;
      };
    }
    ClockTrust* clock = clock_trust_.get();
    retention_ = std::make_unique<EventRetention>(config_.data_dir + "/" + kEventDatabase, config_.retention, floor,
                                                  [clock] { return clock->Current(); });
    retention_->Start();
  }
}

void Runner::StartClockTrust() {
  // Judged before the ports start, so that the first clock setting due
  // finds the verdict in the cache.
  const std::string events = config_.data_dir + "/" + kEventDatabase;
  std::shared_ptr<QelController> controller = controller_;
  clock_trust_ = std::make_unique<ClockTrust>([events] { return StoredEventTimes(events); },
                                              [controller, suspect = false](const ClockVerdict& verdict) mutable {
                                                controller->cache().Put(unit_clock::kUnitClockKey, verdict.CacheJson());
                                                if (!verdict.trusted) {
                                                  LogWarning(
                                                      "the unit's clock is suspect: {}; no controller "
                                                      "clock is set and no event ages until it is "
                                                      "synchronised or clock_confirmed is set",
                                                      verdict.reason);
                                                } else if (suspect) {
                                                  Log("the unit's clock is trusted again ({})", verdict.basis);
                                                }
                                                suspect = !verdict.trusted;
                                              });
  clock_trust_->SetConfirmed(config_.clock_confirmed);
  clock_trust_->Refresh();
  clock_trust_->Start(kClockCheckPeriod);
}

void Runner::StartUplink() {
  auto made = std::make_unique<uplink::Uplink>(
      *config_.uplink, config_.data_dir + "/" + kEventDatabase, config_.data_dir + "/" + kUplinkAckFile,
      // On the uplink's thread, under the devices lock (Status takes it).
      [this] { return UplinkDoorStates(Status()); }, [](const std::string& line) { LogLine(line); });
  try {
    StartRemote(*made);
  } catch (...) {
    Stop();
    throw;
  }
  {
    // The control socket is already answering, and its status reads uplink_.
    std::unique_lock<std::shared_mutex> lock(devices_mutex_);
    uplink_ = std::move(made);
  }
  try {
    uplink_->Start();
  } catch (...) {
    {
      std::unique_lock<std::shared_mutex> lock(devices_mutex_);
      made = std::move(uplink_);
    }
    // Destroyed outside the lock: its threads may be waiting for it. The
    // network's requests publish through it, so they stop first.
    StopRemote();
    made.reset();
    Stop();
    throw;
  }
  // The doors save through the store: their commits wake the uplink, which
  // otherwise finds new rows at its next poll.
  uplink::Uplink* forwarder = uplink_.get();
  store::database::set_commit_report([forwarder](const std::string&) { forwarder->Wake(); });
}

void Runner::StartPorts() {
  for (const PortConfig& port_config : config_.ports) {
    PortSet set = MakePort(port_config, ports_.size());
    ports_.push_back(std::move(set.port));
    for (Device& device : set.devices) devices_.push_back(std::move(device));
  }
}

Runner::PortSet Runner::MakePort(const PortConfig& port_config, std::size_t index, bool keep_unopened) {
  {
    std::vector<Device> made;
    for (const DeviceConfig& device_config : port_config.devices) {
      Device device;
      device.config = device_config;
      device.device.reset(plugins_->Create(device_config.type));
      if (!device.device) {
        std::string known;
        for (const std::string& type : plugins_->Types()) known += (known.empty() ? "" : ", ") + type;
        throw ConfigError(config_.source + ": " + device_config.where + ".type: no loaded plug-in makes \"" +
                          device_config.type + "\" devices (they make: " + known + ")");
      }
      made.push_back(std::move(device));
    }
    // One line speed per port; the devices say which.
    const int baud = made.front().device->baud_rate_;
    for (const Device& device : made) {
      if (device.device->baud_rate_ != baud) {
        throw ConfigError(config_.source + ": " + device.config.where + ": runs at " +
                          std::to_string(device.device->baud_rate_) + " baud, other devices on " + port_config.device +
                          " at " + std::to_string(baud));
      }
    }
    std::shared_ptr<DuplexLine> raw;
    std::shared_ptr<TtyLine> tty;
    if (open_line_) {
      raw = open_line_(port_config.device, baud);
    } else {
      TtyLine::Options line_options = port_config.LineOptions();
      line_options.notice = [](const std::string& text) { Log("{}", text); };
      raw = tty = std::make_shared<TtyLine>(port_config.device, baud, line_options);
    }
    // The capture files first: a configuration fault is named before the port is tried.
    std::shared_ptr<DuplexLine> line = WrapLine(raw, port_config, index);
    // An adapter not plugged in yet (or a by-id link without its device)
    // is no reason to stop the other ports: this one keeps trying. A
    // device that is there but unusable still stops the start.
    std::error_code missing_ec;
    bool missing = tty && !std::filesystem::exists(port_config.device, missing_ec);
    if (missing) {
      LogWarning("{} is not there (adapter unplugged?); the port tries to open it once per poll interval",
                 port_config.device);
    } else if (!raw->IsOpen()) {
      try {
        // A serial port's Open throws a TtyError naming the device.
        if (!raw->Open()) throw std::runtime_error("port " + port_config.device + " cannot be opened");
      } catch (const std::exception& e) {
        if (!keep_unopened) throw;
        LogWarning("{}; the port tries to open it once per poll interval", e.what());
        missing = true;
      }
    }
    if (tty && tty->parity_support() == TtyLine::ParitySupport::kPseudo) {
      LogWarning(
          "{} is a pseudo-terminal, which ignores parity: mark and space cannot be checked there "
          "(fine for a simulated controller, not for a real bus)",
          port_config.device);
    }
    if (options_.trace) {
      line = std::make_shared<TracingLine>(line, [](const std::string& text) { LogLine(text, LogPriority::kDebug); });
    }
    const int reply_timeout_ms =
        port_config.reply_timeout_ms > 0 ? port_config.reply_timeout_ms : config_.reply_timeout_ms;
    PortSet set;
    set.port = std::make_unique<PortWorker>(
        line, PortTiming{config_.poll_interval_ms, reply_timeout_ms, config_.offline_poll_interval_s,
                         config_.probe_timeout_ms, config_.busy_poll_interval_ms});
    if (missing) set.port->DeferOpen();
    for (Device& device : made) {
      set.port->AddDevice(device.device.get());
      device.port = set.port.get();
      set.devices.push_back(std::move(device));
    }
    // Only now: a device that rejects its settings still goes through its
    // destructor with the others, before its port.
    try {
      for (Device& device : set.devices) {
        try {
          device.device->Init(controller_, device.config.data_id, device.config.settings);
        } catch (const std::exception& e) {
          throw ConfigError(config_.source + ": " + device.config.where +
                            ".settings: the device rejects them: " + e.what());
        }
        Log("device {} ({}) on {}", device.config.data_id, device.config.type, port_config.device);
      }
    } catch (...) {
      set.devices.clear();
      set.port->DeviceLine()->Close();
      throw;
    }
    return set;
  }
}

std::shared_ptr<DuplexLine> Runner::WrapLine(std::shared_ptr<DuplexLine> line, const PortConfig& port,
                                             std::size_t index) {
  const PcapCapture::Options* own = &port.capture;
  const PcapCapture::Options* all = &options_.capture;
  // By the port's name, not its place: a reload adds and removes ports.
  std::vector<std::shared_ptr<PcapCapture>>& port_captures = port_captures_[line->Name()];
  port_captures.clear();
  for (const PcapCapture::Options* wanted : {own, all}) {
    if (wanted->path.empty() || (wanted == all && all->path == own->path)) continue;
    std::shared_ptr<PcapCapture>& capture = captures_[wanted->path];
    if (!capture) {
      try {
        capture = std::make_shared<PcapCapture>(*wanted);
      } catch (const CaptureError& e) {
        captures_.erase(wanted->path);
        if (wanted == own) throw ConfigError(config_.source + ": " + port.where + ".capture: " + e.what());
        throw;
      }
      Log("capturing to {}", wanted->path);
      if (!capture->start_line().empty()) LogAs(LogPriority::kWarning, "{}", capture->start_line());
    }
    port_captures.push_back(capture);
    line = std::make_shared<CapturingLine>(line, capture, static_cast<std::uint16_t>(index),
                                           [](const std::string& text) { LogAs(LogPriority::kWarning, "{}", text); });
  }
  return line;
}

void Runner::Stop() {
  if (!started_) return;
  started_ = false;
  // The uplink first: it reads the doors' status through this runner. The
  // network's requests before it, so that their replies still go out.
  StopRemote();
  if (uplink_) {
    store::database::set_commit_report(nullptr);
    uplink_->Stop();
  }
  retention_.reset();
  if (clock_trust_) clock_trust_->Stop();
  {
    // Before the ports, so that no card request is queued on a stopping
    // one; a control request may be using the sync, so under the lock.
    std::unique_lock<std::shared_mutex> lock(devices_mutex_);
    StopCards();
  }
  // Ports first: a request still queued on one is answered at once (not
  // sent), so no control connection waits for a port that has stopped.
  for (auto& port : ports_) port->RequestStop();
  for (auto& port : ports_) port->Stop();
  if (gpio_) gpio_->Stop();
  if (control_) control_->Stop();
  devices_.clear();  // through the virtual destructors, before the plug-ins go
  // Every block the devices cached reaches the file now, not at the next
  // interval nor whenever the last holder of the cache lets it go: a restart
  // starts each door from its last cached state.
  if (cache_) cache_->Flush();
  for (auto& port : ports_) port->DeviceLine()->Close();
  ports_.clear();
  captures_.clear();
  control_.reset();
  uplink_.reset();
  remote_.reset();
  remote_operations_.reset();
  controller_.reset();
  cache_.reset();
  plugins_.reset();
}

std::vector<WatchedThread> Runner::WatchedThreads() const {
  std::vector<WatchedThread> threads;
  for (const auto& port : ports_) threads.push_back(WatchedThread{"port " + port->Name(), &port->heartbeat()});
  return threads;
}

}  // namespace qelhost
