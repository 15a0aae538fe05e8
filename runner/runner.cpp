#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "device_types/door/door_block_change.h"
#include "device_types/door/door_type.h"
#include "host/capturing_line.h"
#include "host/file_cache.h"
#include "host/private_file.h"
#include "host/tracing_line.h"
#include "runner/capture_json.h"
#include "runner/config_checks.h"
#include "runner/door_settings_check.h"
#include "runner/event_db.h"
#include "runner/event_db_health.h"
#include "runner/gpio_line_gpiod.h"
#include "runner/json_text.h"
#include "runner/link_json.h"
#include "runner/log.h"
#include "runner/metrics_text.h"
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

constexpr char kCacheFile[] = "qelhost.cache";
// The last event id the broker acknowledged, beside the database.
constexpr char kUplinkAckFile[] = "uplink.acked";
// A control request may have to wait for a readout in progress on its port.
constexpr std::chrono::seconds kIoctlWait{30};

std::string HexText(const std::vector<unsigned char>& bytes) {
  return bytes.empty() ? std::string() : TracingLine::Hex(bytes.data(), bytes.size());
}

int IntMember(const Json::Value& request, const char* key) {
  const Json::Value& v = request[key];
  if (!v.isIntegral() || !v.isInt()) throw std::runtime_error(std::string("\"") + key + "\" must be an integer");
  return v.asInt();
}

}  // namespace

Runner::Runner(RunnerConfig config, RunnerOptions options) : config_(std::move(config)), options_(options) {}

Runner::~Runner() { Stop(); }

void Runner::Start() {
  if (started_) return;
  base_ = std::filesystem::current_path().string();
  ValidateConfig(config_, base_);
  if (!options_.capture.path.empty()) options_.capture.path = std::filesystem::absolute(options_.capture.path).string();
  if (std::optional<std::string> problem = DataDirProblem(config_.data_dir)) throw std::runtime_error(*problem);
  std::error_code ec;
  MakePrivateDirectories(config_.data_dir, ec);
  if (!ec) std::filesystem::current_path(config_.data_dir, ec);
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

  // Blocks are stamped anew at every round; the file follows a change of
  // state at once and a new time stamp only once per interval, off the port
  // threads, so an idle unit does not wear its flash.
  std::set<std::string> door_keys;
  for (const PortConfig& port : config_.ports) {
    for (const DeviceConfig& device : port.devices) {
      if (device.type != kDoorType) continue;
      door_keys.merge(DoorCacheKeys(device.data_id));
    }
  }
  // By its full path: the cache's thread writes it, whatever directory the
  // process is in by then.
  cache_ = std::make_shared<FileCache>(config_.data_dir + "/" + kCacheFile,
                                       std::chrono::seconds(config_.cache_write_interval_s),
                                       DoorBlockChangeTest(std::move(door_keys)));
  controller_ = std::make_shared<RunnerController>(std::make_shared<RunnerCache>(cache_));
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
    if (!config_.control_socket.empty()) {
      control_ = std::make_unique<ControlServer>(config_.control_socket,
                                                 [this](const Json::Value& request) { return Handle(request); });
      control_->Start();
      Log("control socket {}", config_.control_socket);
    }
  } catch (...) {
    started_ = true;
    Stop();
    throw;
  }
  for (auto& port : ports_) port->Start();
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
    retention_ = std::make_unique<EventRetention>(config_.data_dir + "/" + kEventDatabase, config_.retention, floor);
    retention_->Start();
  }
}

void Runner::StartUplink() {
  auto made = std::make_unique<uplink::Uplink>(
      *config_.uplink, config_.data_dir + "/" + kEventDatabase, config_.data_dir + "/" + kUplinkAckFile,
      [this] {
        // Status() reads devices_, which a reload replaces.
        std::shared_lock<std::shared_mutex> lock(devices_mutex_);
        return DoorStates(Status());
      },
      [](const std::string& line) { LogLine(line); });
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
    // Destroyed outside the lock: its threads may be waiting for it.
    made.reset();
    Stop();
    throw;
  }
}

void Runner::StartPorts() {
  for (const PortConfig& port_config : config_.ports) {
    PortSet set = MakePort(port_config, ports_.size());
    ports_.push_back(std::move(set.port));
    for (Device& device : set.devices) devices_.push_back(std::move(device));
  }
}

Runner::PortSet Runner::MakePort(const PortConfig& port_config, std::size_t index) {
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
    std::shared_ptr<DuplexLine> line;
    bool missing = false;
    if (open_line_) {
      line = WrapLine(open_line_(port_config.device, baud), port_config, index);
    } else {
      TtyLine::Options line_options = port_config.LineOptions();
      line_options.notice = [](const std::string& text) { Log("{}", text); };
      auto tty = std::make_shared<TtyLine>(port_config.device, baud, line_options);
      // The capture files first: a configuration fault is named before the port is tried.
      line = WrapLine(tty, port_config, index);
      // An adapter not plugged in yet (or a by-id link without its device)
      // is no reason to stop the other ports: this one keeps trying. A
      // device that is there but unusable still stops the start.
      std::error_code missing_ec;
      missing = !std::filesystem::exists(port_config.device, missing_ec);
      if (missing) {
        LogWarning("{} is not there (adapter unplugged?); the port tries to open it once per poll interval",
                   port_config.device);
      } else {
        tty->Open();  // throws TtyError naming the device
      }
      if (tty->parity_support() == TtyLine::ParitySupport::kPseudo) {
        LogWarning(
            "{} is a pseudo-terminal, which ignores parity: mark and space cannot be checked there "
            "(fine for a simulated controller, not for a real bus)",
            port_config.device);
      }
    }
    if (options_.trace) {
      line = std::make_shared<TracingLine>(line, [](const std::string& text) { LogLine(text, LogPriority::kDebug); });
    }
    const int reply_timeout_ms =
        port_config.reply_timeout_ms > 0 ? port_config.reply_timeout_ms : config_.reply_timeout_ms;
    PortSet set;
    set.port =
        std::make_unique<PortWorker>(line, PortTiming{config_.poll_interval_ms, reply_timeout_ms,
                                                      config_.offline_poll_interval_s, config_.probe_timeout_ms});
    if (missing) set.port->MarkBroken();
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
  // The uplink first: it reads the doors' status through this runner.
  if (uplink_) uplink_->Stop();
  retention_.reset();
  // Ports first: a request still queued on one is answered at once (not
  // sent), so no control connection waits for a port that has stopped.
  for (auto& port : ports_) port->RequestStop();
  for (auto& port : ports_) port->Stop();
  if (gpio_) gpio_->Stop();
  if (control_) control_->Stop();
  devices_.clear();  // through the virtual destructors, before the plug-ins go
  for (auto& port : ports_) port->DeviceLine()->Close();
  ports_.clear();
  captures_.clear();
  control_.reset();
  uplink_.reset();
  controller_.reset();
  cache_.reset();
  plugins_.reset();
}

Json::Value Runner::Handle(const Json::Value& request) {
  std::shared_lock<std::shared_mutex> lock(devices_mutex_);
  const std::string cmd = request["cmd"].isString() ? request["cmd"].asString() : "";
  if (cmd == "status") return Status();
  if (cmd == "di") {
    const int channel = IntMember(request, "channel");
    const int value = IntMember(request, "value");
    if (channel < 0) throw std::runtime_error("\"channel\" counts from 0");
    controller_->SetDi(channel, value);
    Log("digital input {} set to {}", channel, value);
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    return reply;
  }
  if (cmd == "ioctl") return Ioctl(request);
  if (cmd == "metrics") {
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    const Json::Value status = Status();
    reply["text"] = MetricsText(status) + UplinkMetricsText(status["uplink"]);
    return reply;
  }
  throw std::runtime_error("unknown \"cmd\"; expected status, metrics, di or ioctl");
}

Json::Value Runner::Ioctl(const Json::Value& request) {
  const Json::Value& id = request["data_id"];
  if (!id.isIntegral() || !id.isUInt()) throw std::runtime_error("\"data_id\" must be a non-negative integer");
  const int code = IntMember(request, "code");
  std::string input;
  if (request.isMember("input")) {
    if (!request["input"].isString()) throw std::runtime_error("\"input\" must be a text");
    input = request["input"].asString();
  }
  for (const Device& device : devices_) {
    if (device.config.data_id != id.asUInt()) continue;
    IoctlOutcome outcome = device.port->Ioctl(device.device.get(), code, input, kIoctlWait);
    if (!outcome.error.empty()) throw std::runtime_error("the device raised: " + outcome.error);
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    reply["result"] = outcome.result;
    reply["written"] = outcome.written;
    reply["out"] = outcome.written >= 4 ? Json::Value(outcome.out) : Json::Value();
    reply["sent"] = outcome.sent;
    reply["reply"] = HexText(outcome.exchange.reply);
    reply["ended"] = outcome.exchange.ended;
    Log("ioctl {} code {}: result {}, reply [{}]", device.config.data_id, code, outcome.result,
        HexText(outcome.exchange.reply));
    return reply;
  }
  throw std::runtime_error("no device with data id " + std::to_string(id.asUInt()));
}

std::vector<WatchedThread> Runner::WatchedThreads() const {
  std::vector<WatchedThread> threads;
  for (const auto& port : ports_) threads.push_back(WatchedThread{"port " + port->Name(), &port->heartbeat()});
  return threads;
}

Json::Value Runner::DeviceReport(unsigned int data_id, const char* suffix) const {
  std::string text;
  // Kept in memory by RunnerCache, so read through the controller's cache.
  if (!controller_->cache().Get(std::to_string(data_id) + suffix, text)) return Json::Value();
  // The device's own report, shown as it gave it; text that is not JSON is
  // shown as text rather than lost.
  Json::Value health;
  std::string error;
  return ParseJsonText(text, health, error) ? health : Json::Value(text);
}

Json::Value Runner::Status() const {
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  Json::Value& list = reply["devices"] = Json::Value(Json::arrayValue);
  if (uplink_) reply["uplink"] = UplinkJson(uplink_->Figures());
  for (const Device& device : devices_) {
    Json::Value entry(Json::objectValue);
    QelController::Publication publication;
    std::string cached;
    if (controller_->LastPublication(device.config.data_id, publication)) {
      entry = DecodeDoorBlock(publication.block);
      entry["code"] = publication.code;
      entry["source"] = "published";
    } else if (cache_->Get(std::to_string(device.config.data_id), cached)) {
      // Nothing published since the start yet: the block kept from before.
      entry = DecodeDoorBlock(std::vector<unsigned char>(cached.begin(), cached.end()));
      entry["source"] = "cache";
    } else {
      entry["block"] = Json::Value();
      entry["source"] = "none";
    }
    for (const char* report : {"store_health", "clock_health"}) {
      Json::Value value = DeviceReport(device.config.data_id, (std::string(":") + report).c_str());
      if (!value.isNull()) entry[report] = value;
    }
    entry["data_id"] = device.config.data_id;
    entry["type"] = device.config.type;
    entry["port"] = device.port->Name();
    entry["port_open"] = device.port->LineUp();
    entry["address"] = DoorAddress(device.config.settings);
    entry["reply_timeout_ms"] = device.port->reply_timeout_ms();
    entry["link"] = LinkJson(device.port->Link(device.device.get()));
    const auto captures = port_captures_.find(device.port->Name());
    if (captures != port_captures_.end()) {
      for (const auto& capture : captures->second) entry["captures"].append(CaptureJson(*capture));
    }
    if (uplink_) entry["uplink"] = DoorUplinkJson(reply["uplink"], device.config.data_id);
    list.append(entry);
  }
  return reply;
}

}  // namespace qelhost
