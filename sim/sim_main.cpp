// doortavo-sim: a door controller on a pseudo-terminal, driven and inspected
// through a Unix control socket. One thread, one poll() loop.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/local_clock.h"
#include "sim/control_socket.h"
#include "sim/controller_sim.h"
#include "sim/pty_link.h"
#include "sim/signals.h"
#include "sim/sim_log.h"

namespace {

constexpr int kUsageExit = 2;

// Wakes the loop now and then for the quiet-line checks.
constexpr int kLongestPollMs = 500;

// Returns the process's exit code: 0 after a stop signal or a quit request, 1 when poll() fails.
// The entries have fixed places, signals at 0, the pty at 1 and the control socket's from 2 on,
// and the checks below rely on that order.
int Serve(StopSignals& signals, PtyLink& line, ControlSocket& control) {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signals.fd(), POLLIN, 0});
    fds.push_back({line.PollFd(), POLLIN, 0});
    control.AddPollFds(fds);
    const int ready = poll(fds.data(), fds.size(), line.PollTimeoutMs(kLongestPollMs));
    if (ready < 0) {
      // An interrupted poll() has no usable revents, so the pass starts over with a fresh list.
      if (errno == EINTR) continue;
      Log(Errno("poll"));
      return 1;
    }
    // Looked at first, so a stop signal ends the loop even when the line or a client has input
    // waiting.
    if (fds[0].revents & POLLIN) {
      signals.Take();
      return 0;
    }
    // poll() reports POLLERR and POLLHUP without being asked; left unhandled, they would make it
    // return at once on every pass.
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) line.OnReadable();
    // Runs on every pass, including one where poll() timed out with nothing ready, since silence
    // is what it looks for.
    line.OnQuiet();
    // Points at the first entry AddPollFds appended, so nothing may be pushed between the pty's
    // entry and those, and at least one must be there.
    control.Serve(&fds[2]);
    if (control.quit()) {
      // Answer the quit request before leaving; a client that does not read
      // is not waited for.
      control.FlushWithoutWaiting();
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A door access controller on a pseudo-terminal, for testing the doortavo plug-in."};
  app.set_version_flag("--version", std::string("doortavo-sim ") + QEL_VERSION);
  app.footer(
      "Exit codes: 0 stopped by SIGINT/SIGTERM or a quit request; 1 a failure while serving; 2 wrong arguments\n"
      "or it cannot start (the pty, the link, the control socket).");
  std::vector<int> addresses;
  std::string link;
  std::string control;
  int gap_ms = 500;
  std::string clock_text;
  app.add_option("--address", addresses,
                 "bus address, 0 to 255; several controllers on the line: --address 5,6,7 or --address repeated")
      ->required()
      ->delimiter(',')
      ->check(CLI::Range(0, 255));
  app.add_option("--link", link, "symbolic link to create to the pty's slave device")->required();
  app.add_option("--control", control, "Unix socket for control requests")->required();
  app.add_option("--gap-ms", gap_ms, "quiet time after which an incomplete request is dropped")
      ->check(CLI::Range(10, 60000));
  app.add_option("--clock", clock_text, "controller clock at start, \"YYYY-MM-DD HH:MM:SS\" (default: local time)");
  bool verbose = false;
  app.add_flag("--verbose", verbose, "log every byte received and sent, and every request, to stderr");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are 0; every other parse error is wrong arguments,
    // 2, as for qelhost, not the parser's own codes.
    return app.exit(e) == 0 ? 0 : kUsageExit;
  }
  SetVerbose(verbose);

  boost::posix_time::ptime clock_start = LocalClock::NowSecond();
  if (!clock_text.empty()) {
    try {
      clock_start = boost::posix_time::time_from_string(clock_text);
    } catch (const std::exception&) {
      clock_start = boost::posix_time::ptime();
    }
    // A default ptime is not-a-date-time, which counts as special, so text that failed to parse
    // and text that parsed to a special value both end here.
    if (clock_start.is_special()) {
      std::fprintf(stderr, "doortavo-sim: --clock: not a time: %s\n", clock_text.c_str());
      return 2;
    }
  }

  std::vector<unsigned char> bus_addresses;
  std::string address_text;
  for (int address : addresses) {
    // Repeats are refused before anything is opened: 5,6,5 stops at the second 5 with exit code 2.
    // The option's 0 to 255 check keeps the cast below lossless.
    if (std::find(bus_addresses.begin(), bus_addresses.end(), address) != bus_addresses.end()) {
      std::fprintf(stderr, "doortavo-sim: --address: %d given twice\n", address);
      return 2;
    }
    bus_addresses.push_back(static_cast<unsigned char>(address));
    address_text += (address_text.empty() ? "" : ",") + std::to_string(address);
  }
  // Declared before the link and the control socket, which are both handed it, so it is destroyed
  // after them.
  SimBus bus(bus_addresses, clock_start);
  PtyLink line(bus, std::chrono::milliseconds(gap_ms));
  ControlSocket control_socket(bus);
  StopSignals signals;
  // Opened left to right, stopping at the first failure, so a later one is not attempted once an
  // earlier one fails.
  if (!line.Open(link) || !control_socket.Listen(control) || !signals.Open()) return 2;
  std::printf("doortavo-sim: address %s on %s (%s)\n", address_text.c_str(), line.slave_name().c_str(), link.c_str());
  // Standard output into a pipe is buffered in full; without the flush, a program waiting for this
  // line would not see it while the loop runs.
  std::fflush(stdout);
  return Serve(signals, line, control_socket);
}
