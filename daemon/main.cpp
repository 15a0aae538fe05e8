// qelhost: the host runner for serial-port device plug-ins.
//   qelhost run --config FILE [--for SECONDS] [--trace] [--log-style auto|plain|journal]
//               [--capture FILE.pcap [--capture-max-mb MB] [--capture-files N]]
//   qelhost check --config FILE
//   qelhost events [--config FILE | --db FILE] [--data-id N] [--since TIME] [--until TIME] [--limit N]
//                  [--format table|csv|json]
//   qelhost ctl [--socket PATH | --config FILE] ioctl DATA_ID CODE [JSON]
//   qelhost ctl ... di CHANNEL VALUE
//   qelhost ctl ... status [--json]
//   qelhost ctl ... metrics
//   qelhost demo [--dir PATH] [--capture FILE.pcap]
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

#include "daemon/check_command.h"
#include "daemon/config.h"
#include "daemon/control_client.h"
#include "daemon/demo.h"
#include "daemon/events_command.h"
#include "daemon/log.h"
#include "daemon/runner.h"
#include "daemon/status_table.h"
#include "daemon/systemd_notify.h"
#include "daemon/uplink_status.h"
#include "daemon/watchdog.h"

namespace {

// Returned for a bad command line as well as for a bad configuration, so a calling script sees one
// code for both.
constexpr int kConfigErrorExit = 2;
// A port thread inside one device or line call for longer than this is
// stuck: every call is bounded by a reply timeout, a pause or a save's retry
// deadline, all far shorter.
constexpr std::chrono::seconds kStuckCallBound(30);

constexpr char kRunExitCodes[] =
    "Exit codes: 0 stopped by SIGINT/SIGTERM or after --for; 1 the start failed (a port, the event database,\n"
    "the control socket); 2 the configuration cannot be read or is wrong.";
constexpr char kCheckExitCodes[] =
    "Prints one line per finding (ok: / warning: / error:).\n"
    "Exit codes: 0 no error found; 1 at least one error; 2 the configuration cannot be read or is wrong.";
constexpr char kEventsExitCodes[] =
    "TIME is YYYY-MM-DD[ HH:MM[:SS]], local time as stored; both bounds are inclusive.\n"
    "Exit codes: 0 printed (also when no row matches); 1 the database cannot be read (missing, not SQLite,\n"
    "no event table); 2 wrong options or a configuration that cannot be read.";
constexpr char kCommandExitCodes[] =
    "Exit codes: 0 done; 1 the request failed or the other side cannot be reached; 2 wrong arguments\n"
    "or configuration.";

// Waits for SIGINT or SIGTERM, or until `seconds` have passed when it is
// positive. The signals are blocked in every thread, so they arrive here.
void WaitForStop(double seconds, const sigset_t& signals) {
  // The steady clock keeps the limit independent of changes to the system time. With `seconds` at
  // 0 the deadline is already past, which is why the loop tests `seconds > 0` before looking at
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Waiting in slices of 200 ms lets the loop look at the deadline between signals. A slice that
    // runs out returns -1, which matches neither signal. The stop can come up to one slice late: a
    // limit of 0.5 s is noticed at about 0.6 s.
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

// Runs the devices in the foreground and turns the outcome into the exit codes listed in
// kRunExitCodes. The calling thread does the starting, then sits in WaitForStop, then takes
// everything down in reverse order.
int Run(const std::string& config_path, double seconds, const qelhost::RunnerOptions& options) {
  qelhost::RunnerConfig config;
  try {
    config = qelhost::LoadConfig(config_path);
  } catch (const qelhost::ConfigError& e) {
    qelhost::LogError(e.what());
    return kConfigErrorExit;
  }
  // Blocked before the runner exists, because a new thread inherits the mask of the thread that
  // creates it. A thread started earlier would keep the signals unblocked, and their default
  // action would end the process without Runner::Stop. A signal that arrives during the start
  // stays pending until WaitForStop collects it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qelhost::Runner runner(config, options);
  try {
    // A configuration error can still surface here, after LoadConfig has accepted the file; it
    // gets the same exit code as one found while loading. Other exceptions count as a failed start
    // and give 1.
    runner.Start();
  } catch (const qelhost::ConfigError& e) {
    qelhost::LogError(e.what());
    return kConfigErrorExit;
  } catch (const std::exception& e) {
    qelhost::LogError(e.what());
    return 1;
  }
  qelhost::Log("running{}", seconds > 0 ? fmt::format(" for {} s", seconds) : std::string());
  // Every port has been tried by now (a missing one keeps trying on its
  // own), so the service counts as started.
  qelhost::NotifyServiceManager("READY=1");
  std::unique_ptr<qelhost::Watchdog> watchdog;
  // A period of zero means no watchdog: the pointer then stays null, and the reset further down
  // does nothing.
  const std::chrono::milliseconds feed_every = qelhost::WatchdogFeedPeriod();
  if (feed_every.count() > 0) {
    // Built after Start has returned, from the threads the runner lists at that point. The
    // callback is what sends the keep-alive to the service manager.
    watchdog = std::make_unique<qelhost::Watchdog>(runner.WatchedThreads(), feed_every, kStuckCallBound,
                                                   [] { qelhost::NotifyServiceManager("WATCHDOG=1"); });
    watchdog->Start();
  }
  WaitForStop(seconds, signals);
  qelhost::NotifyServiceManager("STOPPING=1");
  watchdog.reset();  // it watches the port threads, which go next
  runner.Stop();
  qelhost::Log("stopped");
  return 0;
}

// Calls `send`, checks the reply and prints it in the form `what` selects. `send` runs inside the
// try block, so a connection failure it throws ends as a message and exit code 1. A `what` without
// a branch, such as "di", prints nothing on success and leaves the exit code to tell.
int Control(const std::function<Json::Value()>& send, const std::string& what) {
  // A reply of an unexpected shape (another program on the socket) makes the
  // JSON accessors throw; that is reported like an unreachable runner.
  try {
    const Json::Value reply = send();
    // The order of the tests matters: looking up a key in a JSON array or string throws, so the
    // object test comes first. The isBool test keeps asBool from converting another type, such as
    // the number 1, into a success.
    if (!reply.isObject() || !reply["ok"].isBool() || !reply["ok"].asBool()) {
      std::cerr << "qelhost ctl: " << (reply.isObject() ? reply["error"].asString() : "unexpected reply") << std::endl;
      return 1;
    }
    if (what == "ioctl") {
      const Json::Value& out = reply["out"];
      // Doubled braces are fmt's escape for a single one. With result 1, written 4 and out 7 this
      // prints {"result": 1, "written": 4, "out": 7}; a null out is printed as the word null, so
      // the line stays valid JSON.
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
      // The uplink line is printed only when the reply has that member, so a reply without one
      // still gives a plain device table.
      if (reply.isMember("uplink")) std::cout << qelhost::UplinkStatusLine(reply["uplink"]) << std::flush;
    } else if (what == "metrics") {
      std::cout << reply["text"].asString() << std::flush;
    }
  } catch (const std::exception& e) {
    std::cerr << "qelhost ctl: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Sends one request to the simulator and prints the raw reply, also when it reports a failure; the
// exit code then tells the two apart.
int SimRequest(const std::string& socket, const std::vector<std::string>& words) {
  std::string line;
  // Joins the words with single spaces, the first without one in front: swipe, 0, 1234567 and
  // 14:07 become "swipe 0 1234567 14:07". Quoting on the shell's command line is lost, so one
  // argument "state" and the bare word give the same request.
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
  // Writing to a socket or pipe whose other end has closed then fails with an error the writer can
  // handle, instead of ending the whole process.
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"qelhost: runs serial-port device plug-ins the way the monitoring daemon does"};
  // Exactly one subcommand must be given. The dispatch at the end relies on this: once the others
  // are ruled out, only ctl is left.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("qelhost ") + QEL_VERSION);
  app.footer(kCommandExitCodes);

  CLI::App* run = app.add_subcommand("run", "run the configured devices until SIGINT/SIGTERM");
  // CLI11 keeps references to the variables bound to options and fills them during app.parse, so
  // they have to live until then. An option left out keeps the initial value set here.
  std::string config_path;
  double seconds = 0;
  bool trace = false;
  run->add_option("--config", config_path, "configuration file (JSON)")->required();
  // Zero means "no limit" in Run and WaitForStop. The check rejects a typed 0, so that value only
  // comes from leaving the option out.
  run->add_option("--for", seconds, "stop after this many seconds")->check(CLI::PositiveNumber);
  run->add_flag("--trace", trace, "log every byte sent and received with its parity, and every pause");
  qelhost::RunnerOptions run_options;
  // Bytes to units of 2^20, so the help shows the default from RunnerOptions: 67108864 bytes would
  // show as 64. A default that is not a whole multiple is rounded down, and the rounded value is
  // what gets used.
  int capture_max_mb = static_cast<int>(run_options.capture.max_bytes >> 20);
  run->add_option("--capture", run_options.capture.path, "keep every port's traffic in this pcap file (Wireshark)");
  run->add_option("--capture-max-mb", capture_max_mb, "start a new capture file past this size")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  run->add_option("--capture-files", run_options.capture.files, "capture files kept, the current one included")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  std::string log_style = "auto";
  run->add_option("--log-style", log_style,
                  "auto: the journal's style when standard error is systemd's journal stream, else plain; "
                  "journal: no time stamps, a <N> priority prefix on every line")
      ->check(CLI::IsMember({"auto", "plain", "journal"}))
      ->capture_default_str();
  run->footer(kRunExitCodes);

  CLI::App* check = app.add_subcommand(
      "check", "check a configuration: plug-ins, devices, ports and their parity, the event database");
  std::string check_config;
  check->add_option("--config", check_config, "configuration file (JSON)")->required();
  check->footer(kCheckExitCodes);

  CLI::App* events = app.add_subcommand("events", "print the stored door events, oldest first, read-only");
  qelhost::EventsOptions events_options;
  CLI::Option* events_config =
      events->add_option("--config", events_options.config, "read the event database in this configuration's data_dir");
  CLI::Option* events_db = events->add_option("--db", events_options.db, "read this event database file");
  // Giving both options is a parse error. Giving neither passes the parser and is caught after
  // parsing, before RunEvents is called.
  events_config->excludes(events_db);
  events_db->excludes(events_config);
  events->add_option("--data-id", events_options.data_id, "only this device's events")->check(CLI::NonNegativeNumber);
  events->add_option("--since", events_options.since, "only events at or after TIME");
  events->add_option("--until", events_options.until, "only events at or before TIME");
  events->add_option("--limit", events_options.limit, "only the newest N (still printed oldest first)")
      ->check(CLI::PositiveNumber);
  events->add_option("--format", events_options.format, "table, csv (RFC 4180) or json (an array of objects)")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  events->footer(kEventsExitCodes);

  CLI::App* ctl = app.add_subcommand("ctl", "send a request to a running runner");
  // Relative to the current directory, so the default reaches a runner only from the matching
  // folder. A --config given to ctl replaces this value before the request is sent.
  std::string socket = "var/qelhost.sock";
  std::string ctl_config;
  ctl->add_option("--socket", socket, "the runner's control socket")->capture_default_str();
  ctl->add_option("--config", ctl_config, "take the control socket from this configuration file");
  ctl->require_subcommand(1);
  ctl->footer(kCommandExitCodes);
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
  // A vector option, so it collects the remaining words of the request; SimRequest puts them back
  // together as one line.
  sim->add_option("REQUEST", sim_words, "e.g.: swipe 0 1234567 14:07, fault silence 2, state, quit")->required();
  sim->footer(kCommandExitCodes);

  CLI::App* demo = app.add_subcommand("demo", "run the door plug-in against the simulated controller");
  std::string demo_dir;
  demo->add_option("--dir", demo_dir, "work in this new folder (default: a fresh one under /tmp)");
  std::string demo_capture;
  demo->add_option("--capture", demo_capture, "keep the demo's traffic in this pcap file");
  demo->footer(kCommandExitCodes);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as a ParseError, with exit code 0, and app.exit prints
    // their text. CLI11 has its own code for each kind of error; they are all folded into 2 to
    // match the codes in the footers.
    int status = app.exit(e);
    return status == 0 ? 0 : kConfigErrorExit;
  }

  if (run->parsed()) {
    // Set before Run, whose first message may be a configuration error. Any value other than
    // "journal" and "plain" can only be "auto" here, since the option's check admits no others.
    qelhost::SetLogStyle(log_style == "journal" ? qelhost::LogStyle::kJournal
                         : log_style == "plain" ? qelhost::LogStyle::kPlain
                                                : qelhost::DetectLogStyle());
    run_options.trace = trace;
    // Widened before the shift: the largest accepted value, 1048576, becomes 2^40 bytes, which
    // would overflow a 32-bit int.
    run_options.capture.max_bytes = static_cast<std::uint64_t>(capture_max_mb) << 20;
    return Run(config_path, seconds, run_options);
  }
  if (check->parsed()) return qelhost::RunCheck(check_config, std::cout);
  if (events->parsed()) {
    if (events_options.config.empty() && events_options.db.empty()) {
      std::cerr << "qelhost events: give --config FILE or --db FILE" << std::endl;
      return kConfigErrorExit;
    }
    return qelhost::RunEvents(events_options, std::cout, std::cerr);
  }
  if (demo->parsed()) return qelhost::RunDemo(demo_dir, demo_capture);
  if (sim->parsed()) return SimRequest(sim_socket, sim_words);

  // Only ctl gets this far. When both --config and --socket are given, the configuration wins,
  // because its path overwrites `socket`.
  if (!ctl_config.empty()) {
    try {
      qelhost::RunnerConfig config = qelhost::LoadConfig(ctl_config);
      // Thrown inside the try block on purpose: the handler below reports it like a file that
      // cannot be loaded, with the same exit code.
      if (config.control_socket.empty()) throw qelhost::ConfigError(ctl_config + ": control_socket: not set");
      config.ResolvePaths(".");
      // Taken after ResolvePaths, so the request goes to the path as resolved and not as written
      // in the file.
      socket = config.control_socket;
    } catch (const qelhost::ConfigError& e) {
      std::cerr << "qelhost ctl: " << e.what() << std::endl;
      return kConfigErrorExit;
    }
  }
  // The lambdas capture by reference and run before Control returns, so they see the final
  // `socket` and the parsed arguments.
  if (ioctl->parsed()) return Control([&] { return qelhost::ControlIoctl(socket, data_id, code, input); }, "ioctl");
  if (di->parsed()) return Control([&] { return qelhost::ControlDi(socket, channel, value); }, "di");
  if (metrics->parsed()) return Control([&] { return qelhost::ControlMetrics(socket); }, "metrics");
  // ctl requires one of its four subcommands, so with ioctl, di and metrics ruled out this is
  // status.
  return Control([&] { return qelhost::ControlStatus(socket); }, status_json ? "status --json" : "status");
}
