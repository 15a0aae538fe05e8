// A readout end to end: the runner with the real doortavo.so against the
// simulator on a pty, 200 stored swipes, read out in one exchange. Its wall
// time, from the poll that finds the records to the device's last
// acknowledgement, is set against the protocol's minimum: the pauses the
// request sequences mandate (150 ms after each address byte, frame, block
// and acknowledgement, 500 ms before GETINF and before the first
// acknowledgement), counted from the runner's own trace of the exchange.
// A pty carries bytes in no time; on a 9600-baud line each byte adds 11 bit
// times (start, 8 data, parity, stop), reported apart.
//   readout_bench [SWIPES]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_site.h"
#include "demo/subprocess.h"

namespace {

struct TraceFigures {
  double wall_ms = 0;
  double pauses_ms = 0;
  long bytes = 0;
  int pauses = 0;
};

// "09:21:41.120 qelhost: /dev/pts/3 TX space 26 FA": the time in ms of the
// day, the kind ("TX", "PAUSE", "RX") and what follows it.
struct TraceLine {
  double ms = 0;
  std::string kind, rest;
};

bool ParseTraceLine(const std::string& text, TraceLine& out) {
  int h = 0, m = 0, sec = 0, milli = 0, used = 0;
  if (std::sscanf(text.c_str(), "%2d:%2d:%2d.%3d qelhost: %*s %n", &h, &m, &sec, &milli, &used) != 4 || used == 0) {
    return false;
  }
  std::istringstream words(text.substr(static_cast<std::size_t>(used)));
  words >> out.kind;
  if (out.kind != "TX" && out.kind != "PAUSE" && out.kind != "RX") return false;
  std::string parity;
  if (out.kind == "TX") words >> parity;
  std::getline(words >> std::ws, out.rest);
  out.ms = ((h * 60.0 + m) * 60 + sec) * 1000 + milli;
  return true;
}

// From the first byte sent to the last lone acknowledgement (26) sent.
TraceFigures ReadTrace(const std::string& path) {
  std::ifstream in(path);
  std::vector<TraceLine> lines;
  for (std::string text; std::getline(in, text);) {
    TraceLine l;
    if (ParseTraceLine(text, l)) lines.push_back(l);
  }
  std::size_t last = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == "TX" && lines[i].rest == "26") last = i;
  }
  if (lines.empty() || last == lines.size() || lines[0].kind != "TX") {
    throw std::runtime_error("no readout in the trace " + path);
  }
  TraceFigures f;
  f.wall_ms = lines[last].ms - lines[0].ms;
  for (std::size_t i = 0; i <= last; ++i) {
    if (lines[i].kind == "PAUSE") {
      f.pauses_ms += std::stod(lines[i].rest);
      ++f.pauses;
    } else if (lines[i].rest.rfind("nothing", 0) != 0) {
      f.bytes += static_cast<long>((lines[i].rest.size() + 1) / 3);
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int swipes = argc > 1 ? std::atoi(argv[1]) : 200;
  try {
    BenchSite site;
    site.StartSimulator(1);
    for (int i = 0; i < swipes; ++i) {
      if (!site.Sim("swipe 0 " + std::to_string(1000000 + i) + " 09:30")["ok"].asBool()) {
        throw std::runtime_error("the simulator did not take a swipe");
      }
    }
    // One round a minute: the readout is the first round's, alone in the trace.
    site.WriteConfig({BenchSite::kFirstAddress}, 1000, 30, 60000);
    site.StartRunner({"--trace"});
    if (!qelhost::WaitFor([&] { return site.Sim("state")["stored"].asUInt() == 0; }, 30000 + swipes * 1000)) {
      throw std::runtime_error("the readout did not end");
    }
    site.StopRunner();
    const TraceFigures f = ReadTrace(site.bench().runner_log());
    const double wire_ms = f.bytes * 11 * 1000.0 / 9600;
    const std::string name = "readout of " + std::to_string(swipes) + " swipes";
    Report(name + ", wall", f.wall_ms, "ms");
    Report(name + ", mandated pauses (" + std::to_string(f.pauses) + ")", f.pauses_ms, "ms");
    Report(name + ", ratio to the pauses", f.wall_ms / f.pauses_ms, "x");
    Report(name + ", bytes on the wire", static_cast<double>(f.bytes), "bytes");
    Report(name + ", their time at 9600 baud (not on a pty)", wire_ms, "ms");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "readout_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
