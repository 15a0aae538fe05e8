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
#include <regex>
#include <stdexcept>
#include <string>

#include "bench/bench_site.h"
#include "daemon/subprocess.h"

namespace {

struct TraceFigures {
  double wall_ms = 0;
  double pauses_ms = 0;
  long bytes = 0;
  int pauses = 0;
};

double StampMs(const std::smatch& m) {
  return ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
}

// From the first byte sent to the last lone acknowledgement (26) sent.
TraceFigures ReadTrace(const std::string& path) {
  std::ifstream in(path);
  const std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) qelhost: \S+ (TX \w+ +|PAUSE |RX )(.*))");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::size_t first = lines.size(), last = lines.size();
  std::smatch m;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_match(lines[i], m, line)) continue;
    if (first == lines.size() && m[5].str().rfind("TX", 0) == 0) first = i;
    if (m[5].str() == "TX space " && m[6].str() == "26") last = i;
  }
  if (first >= last || last == lines.size()) throw std::runtime_error("no readout in the trace " + path);
  TraceFigures f;
  double start = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (!std::regex_match(lines[i], m, line)) continue;
    const double t = StampMs(m);
    if (i == first) start = t;
    f.wall_ms = t - start;
    const std::string kind = m[5];
    const std::string rest = m[6];
    if (kind == "PAUSE ") {
      f.pauses_ms += std::stod(rest);
      ++f.pauses;
    } else if (rest.rfind("nothing", 0) != 0) {
      f.bytes += static_cast<long>((rest.size() + 1) / 3);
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
