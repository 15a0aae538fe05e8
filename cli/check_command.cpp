#include "cli/check_command.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <json/value.h>

#include "host/tty_line.h"
#include "runner/config.h"
#include "runner/config_checks.h"
#include "runner/control_client.h"
#include "runner/data_dir_check.h"
#include "runner/event_db.h"
#include "runner/plugins.h"
#include "store/database.h"
#include "store/exceptions.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"

namespace qelhost {
namespace {

constexpr int kConfigErrorExit = 2;
// The file the runner's devices save into, in data_dir.
// Written and rolled back: proves the file and its folder take a write
// without leaving a trace.
constexpr char kWriteProbe[] = "CREATE TABLE \"qelhost_check_probe\" (\"x\" INTEGER)";

class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(out) {}
  void Ok(const std::string& text) { out_ << "ok: " << text << '\n'; }
  void Warning(const std::string& text) { out_ << "warning: " << text << '\n'; }
  // What stops `run`'s start (its exit code 1).
  void Error(const std::string& text) { Fault(text, 1); }
  // What `run` refuses as a configuration fault (its exit code 2).
  void ConfigFault(const std::string& text) { Fault(text, kConfigErrorExit); }
  // The exit code, as `run` would give it for the same findings: `run`
  // stops at its first fault, and the checks come in the order it meets them.
  int ExitCode() const { return first_code_; }

 private:
  void Fault(const std::string& text, int code) {
    out_ << "error: " << text << '\n';
    if (first_code_ == 0) first_code_ = code;
  }

  std::ostream& out_;
  int first_code_ = 0;
};

std::size_t DeviceCount(const RunnerConfig& config) {
  std::size_t n = 0;
  for (const PortConfig& port : config.ports) n += port.devices.size();
  return n;
}

// A runner already on this configuration's socket holds the ports; opening
// them again would change their settings under it.
bool RunnerAnswers(const RunnerConfig& config) {
  if (config.control_socket.empty()) return false;
  Json::Value request(Json::objectValue);
  request["cmd"] = "status";
  try {
    return ControlRequest(config.control_socket, request, 2000)["ok"].asBool();
  } catch (const std::exception&) {
    return false;
  }
}

// Returns each port's speed, as its devices give it (9600 when none does).
std::vector<int> CheckDevices(const RunnerConfig& config, const PluginSet& plugins, Findings& findings) {
  std::vector<int> bauds;
  for (const PortConfig& port : config.ports) {
    int baud = 0;
    for (const DeviceConfig& device_config : port.devices) {
      std::unique_ptr<QelSPDevice> device(plugins.Create(device_config.type));
      if (!device) {
        std::string known;
        for (const std::string& type : plugins.Types()) known += (known.empty() ? "" : ", ") + type;
        findings.ConfigFault(config.source + ": " + device_config.where + ".type: no loaded plug-in makes \"" +
                             device_config.type + "\" devices (they make: " + known + ")");
        continue;
      }
      if (baud != 0 && device->baud_rate_ != baud) {
        findings.ConfigFault(config.source + ": " + device_config.where + ": runs at " +
                             std::to_string(device->baud_rate_) + " baud, other devices on " + port.device + " at " +
                             std::to_string(baud));
        continue;
      }
      baud = device->baud_rate_;
      // As `run` gives it its settings, on a controller of its own: what the
      // device refuses there stops a start.
      try {
        device->Init(std::make_shared<QelController>(), device_config.data_id, device_config.settings);
      } catch (const std::exception& e) {
        findings.ConfigFault(config.source + ": " + device_config.where +
                             ".settings: the device rejects them: " + e.what());
        continue;
      }
      findings.Ok("device " + std::to_string(device_config.data_id) + " (" + device_config.type + ") on " +
                  port.device + ", " + std::to_string(baud) + " baud");
    }
    bauds.push_back(baud != 0 ? baud : 9600);
  }
  return bauds;
}

void CheckPorts(const RunnerConfig& config, const std::vector<int>& bauds, Findings& findings) {
  for (std::size_t i = 0; i < config.ports.size(); ++i) {
    const PortConfig& port = config.ports[i];
    std::error_code ec;
    if (!std::filesystem::exists(port.device, ec)) {
      // As `run` takes it: that port keeps trying, the others run.
      findings.Warning(port.device + " is not there (adapter unplugged?); run tries to open it once per poll interval");
      continue;
    }
    TtyLine line(port.device, bauds[i], port.LineOptions());
    try {
      line.Open();
    } catch (const TtyError& e) {
      findings.Error(e.what());
      continue;
    }
    if (line.parity_support() == TtyLine::ParitySupport::kPseudo) {
      findings.Warning(port.device + " is a pseudo-terminal, which ignores parity: mark and space cannot be checked");
    } else {
      findings.Ok("serial port " + port.device + " opens and keeps mark and space parity");
    }
    line.Close();
  }
}

void CheckEventDatabase(const RunnerConfig& config, Findings& findings) {
  const std::string file = config.data_dir + "/" + kEventDatabase;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // The runner makes the folder and the file; it needs the nearest folder
    // that is there to be writable.
    std::filesystem::path folder = config.data_dir;
    while (!folder.empty() && !std::filesystem::exists(folder, ec) && folder.has_parent_path() &&
           folder.parent_path() != folder) {
      folder = folder.parent_path();
    }
    if (::access(folder.c_str(), W_OK) != 0) {
      findings.Error("event database " + file + " does not exist and cannot be created: " + folder.string() +
                     " is not writable");
    } else {
      findings.Warning("event database " + file + " does not exist yet; the runner creates it at start");
    }
    return;
  }
  const bool catalogued = store::schema_catalog::exists(store::id_sqlite);
  try {
    store::database db(file, SQLITE_OPEN_READWRITE);
    store::transaction t(db.begin());  // rolled back: the check changes nothing
    bool has_tables = false;
    if (catalogued) {
      try {
        store::schema_catalog::create_schema(db);
      } catch (const store::database_exception& e) {
        if (e.message().find("already exists") == std::string::npos) throw;
        has_tables = true;
      }
    }
    db.execute(kWriteProbe);
    if (!catalogued) {
      findings.Warning("no plug-in registered an event table schema; " + file + " takes writes");
    } else if (has_tables) {
      findings.Ok("event database " + file + " has its table and takes writes");
    } else {
      findings.Warning("event database " + file + " has no event table yet; the runner creates it at start");
    }
  } catch (const store::exception& e) {
    findings.Error("event database " + file + ": " + e.what());
  }
}

}  // namespace

int RunCheck(const std::string& config_path, std::ostream& out) {
  Findings findings(out);
  RunnerConfig config;
  try {
    config = LoadConfig(config_path);
    ValidateConfig(config, std::filesystem::current_path().string());
  } catch (const ConfigError& e) {
    findings.Error(e.what());
    return kConfigErrorExit;
  }
  findings.Ok("configuration " + config_path + ": " + std::to_string(config.ports.size()) + " port(s), " +
              std::to_string(DeviceCount(config)) + " device(s)");

  // Before anything is made, as `run` meets them.
  const std::optional<std::string> data_dir_problem = DataDirProblem(config.data_dir);
  if (data_dir_problem) findings.Error(config.source + ": " + *data_dir_problem);
  for (const std::string& problem : MachineProblems(config)) findings.Error(problem);
  // As the start refuses them; a folder still to be made is made private.
  std::vector<std::string> untrusted;
  if (!data_dir_problem) untrusted = DataDirTrustProblems(config.data_dir, config.control_socket);
  for (const std::string& problem : untrusted) findings.Error(problem);

  PluginSet plugins;
  for (std::size_t i = 0; i < config.plugins.size(); ++i) {
    try {
      plugins.Load(config.plugins[i]);
    } catch (const PluginError& e) {
      findings.ConfigFault(config.source + ": plugins[" + std::to_string(i) + "]: " + e.what());
      continue;
    }
    findings.Ok("plug-in " + config.plugins[i] + " loaded");
  }
  const std::vector<int> bauds = CheckDevices(config, plugins, findings);

  if (RunnerAnswers(config)) {
    findings.Warning("a runner answers on " + config.control_socket +
                     "; its ports were not opened, so as not to disturb it");
  } else {
    CheckPorts(config, bauds, findings);
  }
  // The event database last: `run` starts on one that cannot take events
  // now. Not in a folder it does not trust: its probe would open a foreign
  // database and make its side files.
  if (!data_dir_problem && untrusted.empty()) CheckEventDatabase(config, findings);
  return findings.ExitCode();
}

}  // namespace qelhost
