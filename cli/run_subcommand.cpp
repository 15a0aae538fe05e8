// qelhost run --config FILE [--for SECONDS] [--trace] [--log-style auto|plain|journal]
//             [--capture FILE.pcap [--capture-max-mb MB] [--capture-files N]]
#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/subcommands.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "runner/service_loop.h"

namespace qelhost {
namespace {

// The exit codes listed here are those the switch in AddRunCommand's action returns; keep the two
// in step.
constexpr char kRunExitCodes[] =
    "SIGHUP (or `qelhost ctl reload`) reloads the configuration: checked as at start, applied port by port,\n"
    "refused whole when wrong.\n"
    "Exit codes: 0 stopped by SIGINT/SIGTERM or after --for; 1 the start failed (a port, the event database,\n"
    "the control socket); 2 the configuration cannot be read or is wrong.";

// Parsed values that need converting first stay in fields of their own and are copied into
// `options` by the action. The capture path and file count are bound to `options` directly.
struct RunArguments {
  std::string config_path;
  double seconds = 0;
  bool trace = false;
  RunnerOptions options;
  // Bytes to units of 2^20, so that the help shows the runner's own default: 104857600 bytes would
  // show as 100.
  int capture_max_mb = static_cast<int>(RunnerOptions().capture.max_bytes >> 20);
  std::string log_style = "auto";
};

}  // namespace

Subcommand AddRunCommand(CLI::App& app) {
  auto a = std::make_shared<RunArguments>();
  CLI::App* run = app.add_subcommand("run", "run the configured devices until SIGINT/SIGTERM");
  run->add_option("--config", a->config_path, "configuration file (JSON)")->required();
  // Only positive numbers pass, so `seconds` is 0 just when --for was not given.
  run->add_option("--for", a->seconds, "stop after this many seconds")->check(CLI::PositiveNumber);
  run->add_flag("--trace", a->trace, "log every byte sent and received with its parity, and every pause");
  run->add_option("--capture", a->options.capture.path, "keep every port's traffic in this pcap file (Wireshark)");
  // The upper limit of 2^20 MB comes to 2^40 bytes, well within the 64-bit max_bytes.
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
            // Set before RunService so that its first log lines already have the chosen style.
            // IsMember has let through three words only, so what remains for DetectLogStyle is
            // "auto".
            SetLogStyle(a->log_style == "journal" ? LogStyle::kJournal
                        : a->log_style == "plain" ? LogStyle::kPlain
                                                  : DetectLogStyle());
            a->options.trace = a->trace;
            // Widened before the shift: 4096 MB is 2^32 bytes, too large for an int.
            a->options.capture.max_bytes = static_cast<std::uint64_t>(a->capture_max_mb) << 20;
            // There is no default case, so a compiler can warn when an outcome is added and not
            // handled. A configuration fault leaves the switch for the return below it.
            switch (RunService(a->config_path, a->seconds, a->options)) {
              case ServiceOutcome::kStopped:
                return 0;
              case ServiceOutcome::kStartFailed:
                return 1;
              case ServiceOutcome::kConfigFault:
                break;
            }
            return kConfigErrorExit;
          }};
}

}  // namespace qelhost
