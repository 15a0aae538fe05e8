// qelhost run --config FILE [--for SECONDS] [--trace] [--log-style auto|plain|journal]
//             [--capture FILE.pcap [--capture-max-mb MB] [--capture-files N]]
#include <signal.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "cli/subcommands.h"
#include "runner/config.h"
#include "runner/log.h"
#include "runner/reload_command.h"
#include "runner/runner.h"
#include "runner/service_status.h"
#include "runner/systemd_notify.h"
#include "runner/watchdog.h"

namespace qelhost {
namespace {

// A port thread inside one device or line call for longer than this is
// stuck: every call is bounded by a reply timeout, a pause or a save's retry
// deadline, all far shorter.
constexpr std::chrono::seconds kStuckCallBound(30);
constexpr std::chrono::seconds kServiceStatusEvery(10);

constexpr char kRunExitCodes[] =
    "SIGHUP reloads the configuration: checked as at start, applied port by port, refused whole when wrong.\n"
    "Exit codes: 0 stopped by SIGINT/SIGTERM or after --for; 1 the start failed (a port, the event database,\n"
    "the control socket); 2 the configuration cannot be read or is wrong.";

// Waits for SIGINT or SIGTERM, or until `deadline` when `seconds` is
// positive; returns true for SIGHUP instead (a reload). The signals are
// blocked in every thread, so they arrive here. `tick` runs between waits.
bool WaitForStop(double seconds, std::chrono::steady_clock::time_point deadline, const sigset_t& signals,
                 const std::function<void()>& tick) {
  for (;;) {
    tick();
    struct timespec wait = {0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGHUP) return true;
    if (sig == SIGINT || sig == SIGTERM) {
      Log("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
      return false;
    }
    if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      Log("stopping after {} s", seconds);
      return false;
    }
  }
}

int Run(const std::string& config_path, double seconds, const RunnerOptions& options) {
  RunnerConfig config;
  try {
    config = LoadConfig(config_path);
  } catch (const ConfigError& e) {
    LogError(e.what());
    return kConfigErrorExit;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Runner runner(config, options);
  try {
    runner.Start();
  } catch (const ConfigError& e) {
    LogError(e.what());
    return kConfigErrorExit;
  } catch (const std::exception& e) {
    LogError(e.what());
    return 1;
  }
  Log("running{}", seconds > 0 ? fmt::format(" for {} s", seconds) : std::string());
  // Every port has been tried by now (a missing one keeps trying on its
  // own), so the service counts as started.
  NotifyServiceManager("READY=1");
  std::unique_ptr<Watchdog> watchdog;
  const std::chrono::milliseconds feed_every = WatchdogFeedPeriod();
  auto watch = [&] {
    if (feed_every.count() <= 0) return;
    watchdog = std::make_unique<Watchdog>(runner.WatchedThreads(), feed_every, kStuckCallBound,
                                          [] { NotifyServiceManager("WATCHDOG=1"); });
    watchdog->Start();
  };
  watch();
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // Doors online and offline and the newest event, for `systemctl status`.
  ServiceStatus service_status(kServiceStatusEvery);
  service_status.Update(runner, true);
  while (WaitForStop(seconds, deadline, signals, [&] { service_status.Update(runner); })) {
    watchdog.reset();  // the port threads it watches may change
    ReloadRunner(runner, config_path);
    watch();
    service_status.Update(runner, true);
  }
  NotifyServiceManager("STOPPING=1");
  watchdog.reset();  // it watches the port threads, which go next
  runner.Stop();
  Log("stopped");
  return 0;
}

struct RunArguments {
  std::string config_path;
  double seconds = 0;
  bool trace = false;
  RunnerOptions options;
  int capture_max_mb = static_cast<int>(RunnerOptions().capture.max_bytes >> 20);
  std::string log_style = "auto";
};

}  // namespace

Subcommand AddRunCommand(CLI::App& app) {
  auto a = std::make_shared<RunArguments>();
  CLI::App* run = app.add_subcommand("run", "run the configured devices until SIGINT/SIGTERM");
  run->add_option("--config", a->config_path, "configuration file (JSON)")->required();
  run->add_option("--for", a->seconds, "stop after this many seconds")->check(CLI::PositiveNumber);
  run->add_flag("--trace", a->trace, "log every byte sent and received with its parity, and every pause");
  run->add_option("--capture", a->options.capture.path, "keep every port's traffic in this pcap file (Wireshark)");
  run->add_option("--capture-max-mb", a->capture_max_mb, "start a new capture file past this size")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  run->add_option("--capture-files", a->options.capture.files, "capture files kept, the current one included")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  run->add_option("--log-style", a->log_style,
                  "auto: the journal's style when standard error is systemd's journal stream, else plain; "
                  "journal: no time stamps, a <N> priority prefix on every line")
      ->check(CLI::IsMember({"auto", "plain", "journal"}))
      ->capture_default_str();
  run->footer(kRunExitCodes);
  return {run, [a] {
            SetLogStyle(a->log_style == "journal" ? LogStyle::kJournal
                        : a->log_style == "plain" ? LogStyle::kPlain
                                                  : DetectLogStyle());
            a->options.trace = a->trace;
            a->options.capture.max_bytes = static_cast<std::uint64_t>(a->capture_max_mb) << 20;
            return Run(a->config_path, a->seconds, a->options);
          }};
}

}  // namespace qelhost
