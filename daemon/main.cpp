// qelhost: the host runner for serial-port device plug-ins.
//   qelhost run --config FILE [--for SECONDS] [--trace]
//   qelhost ctl [--socket PATH | --config FILE] ioctl DATA_ID CODE [JSON]
//   qelhost ctl ... di CHANNEL VALUE
//   qelhost ctl ... status [--json]
//   qelhost ctl ... metrics
//   qelhost demo [--dir PATH]
//   qelhost sim --control PATH REQUEST...
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <json/value.h>
#include <json/writer.h>
#include <CLI/CLI.hpp>

#include "daemon/config.h"
#include "daemon/control_client.h"
#include "daemon/demo.h"
#include "daemon/log.h"
#include "daemon/runner.h"
#include "daemon/status_table.h"

namespace {

constexpr int kConfigErrorExit = 2;

// Waits for SIGINT or SIGTERM, or until `seconds` have passed when it is
// positive. The signals are blocked in every thread, so they arrive here.
void WaitForStop(double seconds, const sigset_t& signals) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    struct timespec wait = {0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      qelhost::Log("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
      return;
    }
    if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      qelhost::Log("stopping after {} s", seconds);
      return;
    }
  }
}

int Run(const std::string& config_path, double seconds, bool trace) {
  qelhost::RunnerConfig config;
  try {
    config = qelhost::LoadConfig(config_path);
  } catch (const qelhost::ConfigError& e) {
    std::cerr << "qelhost: " << e.what() << std::endl;
    return kConfigErrorExit;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qelhost::Runner runner(config, qelhost::RunnerOptions{trace});
  try {
    runner.Start();
  } catch (const qelhost::ConfigError& e) {
    std::cerr << "qelhost: " << e.what() << std::endl;
    return kConfigErrorExit;
  } catch (const std::exception& e) {
    std::cerr << "qelhost: " << e.what() << std::endl;
    return 1;
  }
  qelhost::Log("running{}", seconds > 0 ? fmt::format(" for {} s", seconds) : std::string());
  WaitForStop(seconds, signals);
  runner.Stop();
  qelhost::Log("stopped");
  return 0;
}

int Control(const std::function<Json::Value()>& send, const std::string& what) {
  // A reply of an unexpected shape (another program on the socket) makes the
  // JSON accessors throw; that is reported like an unreachable runner.
  try {
    const Json::Value reply = send();
    if (!reply.isObject() || !reply["ok"].isBool() || !reply["ok"].asBool()) {
      std::cerr << "qelhost ctl: " << (reply.isObject() ? reply["error"].asString() : "unexpected reply") << std::endl;
      return 1;
    }
    if (what == "ioctl") {
      const Json::Value& out = reply["out"];
      std::cout << fmt::format("{{\"result\": {}, \"written\": {}, \"out\": {}}}", reply["result"].asInt(),
                               reply["written"].asInt(), out.isNull() ? "null" : std::to_string(out.asInt()))
                << std::endl;
    } else if (what == "status --json") {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "  ";
      builder["emitUTF8"] = true;
      std::cout << Json::writeString(builder, reply["devices"]) << std::endl;
    } else if (what == "status") {
      std::cout << qelhost::StatusTable(reply["devices"]) << std::flush;
    } else if (what == "metrics") {
      std::cout << reply["text"].asString() << std::flush;
    }
  } catch (const std::exception& e) {
    std::cerr << "qelhost ctl: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

int SimRequest(const std::string& socket, const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  std::string reply;
  try {
    reply = qelhost::ControlLine(socket, line, 5000);
  } catch (const std::exception& e) {
    std::cerr << "qelhost sim: " << e.what() << std::endl;
    return 1;
  }
  std::cout << reply << std::endl;
  // The simulator puts "ok" first in every reply.
  return reply.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"qelhost: runs serial-port device plug-ins the way the monitoring daemon does"};
  app.require_subcommand(1);

  CLI::App* run = app.add_subcommand("run", "run the configured devices until SIGINT/SIGTERM");
  std::string config_path;
  double seconds = 0;
  bool trace = false;
  run->add_option("--config", config_path, "configuration file (JSON)")->required();
  run->add_option("--for", seconds, "stop after this many seconds")->check(CLI::PositiveNumber);
  run->add_flag("--trace", trace, "log every byte sent and received with its parity, and every pause");

  CLI::App* ctl = app.add_subcommand("ctl", "send a request to a running runner");
  std::string socket = "var/qelhost.sock";
  std::string ctl_config;
  ctl->add_option("--socket", socket, "the runner's control socket")->capture_default_str();
  ctl->add_option("--config", ctl_config, "take the control socket from this configuration file");
  ctl->require_subcommand(1);
  CLI::App* ioctl = ctl->add_subcommand("ioctl", "DeviceIoControl on a device");
  unsigned int data_id = 0;
  int code = 0;
  std::string input;
  ioctl->add_option("DATA_ID", data_id, "the device's data id")->required();
  ioctl->add_option("CODE", code, "request code, e.g. 320 to open the door")->required();
  ioctl->add_option("JSON", input, "request text");
  CLI::App* di = ctl->add_subcommand("di", "set a digital input of the unit");
  int channel = 0, value = 0;
  di->add_option("CHANNEL", channel, "zero-based input channel")->required()->check(CLI::NonNegativeNumber);
  di->add_option("VALUE", value, "input value, 1 = door contact open")->required();
  CLI::App* status = ctl->add_subcommand("status", "every device's last published block and link state, as a table");
  bool status_json = false;
  status->add_flag("--json", status_json, "the whole status as JSON, for scripts");
  CLI::App* metrics = ctl->add_subcommand("metrics", "the link figures in the Prometheus text format");

  CLI::App* sim = app.add_subcommand("sim", "send one request line to a doortavo-sim control socket");
  std::string sim_socket;
  std::vector<std::string> sim_words;
  sim->add_option("--control", sim_socket, "the simulator's control socket")->required();
  sim->add_option("REQUEST", sim_words, "e.g.: swipe 0 1234567 14:07, fault silence 2, state, quit")->required();

  CLI::App* demo = app.add_subcommand("demo", "run the door plug-in against the simulated controller");
  std::string demo_dir;
  demo->add_option("--dir", demo_dir, "work in this new folder (default: a fresh one under /tmp)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kConfigErrorExit;
  }

  if (run->parsed()) return Run(config_path, seconds, trace);
  if (demo->parsed()) return qelhost::RunDemo(demo_dir);
  if (sim->parsed()) return SimRequest(sim_socket, sim_words);

  if (!ctl_config.empty()) {
    try {
      qelhost::RunnerConfig config = qelhost::LoadConfig(ctl_config);
      if (config.control_socket.empty()) throw qelhost::ConfigError(ctl_config + ": control_socket: not set");
      config.ResolvePaths(".");
      socket = config.control_socket;
    } catch (const qelhost::ConfigError& e) {
      std::cerr << "qelhost ctl: " << e.what() << std::endl;
      return kConfigErrorExit;
    }
  }
  if (ioctl->parsed()) return Control([&] { return qelhost::ControlIoctl(socket, data_id, code, input); }, "ioctl");
  if (di->parsed()) return Control([&] { return qelhost::ControlDi(socket, channel, value); }, "di");
  if (metrics->parsed()) return Control([&] { return qelhost::ControlMetrics(socket); }, "metrics");
  return Control([&] { return qelhost::ControlStatus(socket); }, status_json ? "status --json" : "status");
}
