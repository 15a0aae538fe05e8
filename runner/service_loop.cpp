// The runner as a service: signals, the watchdog, the STATUS= line and
// the reload on SIGHUP around one Runner.
#include "runner/service_loop.h"

#include <signal.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "runner/config.h"
#include "runner/log.h"
#include "runner/reload_command.h"
#include "runner/reload_requests.h"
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

// What ended a wait of the service loop.
enum class Wake { kStop, kHangup, kReloadRequest };

// Waits for SIGINT or SIGTERM, or until `deadline` when `seconds` is
// positive; returns early for SIGHUP or a reload asked for over the control
// socket (seen within one wait slice). The signals are blocked in every
// thread, so they arrive here. `tick` runs between waits.
Wake WaitForStop(double seconds, std::chrono::steady_clock::time_point deadline, const sigset_t& signals,
                 ReloadRequests& requests, const std::function<void()>& tick) {
  for (;;) {
    tick();
    if (requests.Waiting()) return Wake::kReloadRequest;
    struct timespec wait = {0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGHUP) return Wake::kHangup;
    if (sig == SIGINT || sig == SIGTERM) {
      Log("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
      return Wake::kStop;
    }
    if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      Log("stopping after {} s", seconds);
      return Wake::kStop;
    }
  }
}

// The runner works in its data_dir, so a relative path to its file would
// name another file at the first reload.
std::string AbsoluteConfigPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

ServiceOutcome RunService(const std::string& given_config_path, double seconds, const RunnerOptions& options) {
  const std::string config_path = AbsoluteConfigPath(given_config_path);
  RunnerConfig config;
  try {
    config = LoadConfig(config_path);
  } catch (const ConfigError& e) {
    LogError(e.what());
    return ServiceOutcome::kConfigFault;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the runner, so it outlives the runner's control
  // connections, which may be waiting in it.
  ReloadRequests reload_requests;
  Runner runner(config, options);
  runner.SetReloadHandler([&reload_requests] { return reload_requests.Ask(); });
  try {
    runner.Start();
  } catch (const ConfigError& e) {
    LogError(e.what());
    return ServiceOutcome::kConfigFault;
  } catch (const std::exception& e) {
    LogError(e.what());
    return ServiceOutcome::kStartFailed;
  }
  // From here on a reload request waits for the loop, which is sure to
  // come: one that came while the start could still fail was answered at
  // once, since the failed start's stop waits for its connection.
  reload_requests.Open();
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
  for (;;) {
    const Wake wake = WaitForStop(seconds, deadline, signals, reload_requests, [&] { service_status.Update(runner); });
    if (wake == Wake::kStop) break;
    // Every request waiting now is answered by this reload: it reads the
    // file after each of them was made.
    std::vector<std::promise<ReloadResult>> asked = reload_requests.Take();
    watchdog.reset();  // the port threads it watches may change
    const ReloadResult result =
        ReloadRunner(runner, config_path, wake == Wake::kHangup ? "on SIGHUP" : "on a control request");
    ReloadRequests::Answer(asked, result);
    watch();
    service_status.Update(runner, true);
  }
  // Before the stop: it waits for the control connections, and one may be
  // waiting for a reload.
  reload_requests.Close("the runner is stopping");
  NotifyServiceManager("STOPPING=1");
  watchdog.reset();  // it watches the port threads, which go next
  runner.Stop();
  Log("stopped");
  return ServiceOutcome::kStopped;
}

}  // namespace qelhost
