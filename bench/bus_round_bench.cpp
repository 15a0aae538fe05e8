// The bus with absent doors: one live door and 7 or 15 addresses without a
// controller on one line, against the live door alone, with the default
// poll interval and reply timeouts. The live door's polls are watched from
// the start: through the start, while the absent doors have not answered
// yet (the first cycle polls every door once, each absent one with the probe
// timeout; after it they are probed one a cycle until they are offline), and
// then over a window that holds at least two probe cycles of the offline doors
// (offline_poll_interval_s is kProbeIntervalS here, so the window holds their
// back-off and full-interval probes alike). Figures: the live door's polls
// per second as a share of its polls alone, and its longest gap between two
// polls; each repeated, median and range.
//   bus_round_bench [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_site.h"
#include "demo/subprocess.h"
#include "host/compact_json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollIntervalMs = 1000;  // the defaults
constexpr int kReplyTimeoutMs = 1000;
constexpr int kProbeIntervalS = 10;
constexpr int kWindowS = 2 * kProbeIntervalS + 5;

// How the live door was polled over one stretch of time.
struct Stretch {
  double polls_per_s = 0;
  double longest_gap_ms = 0;
};

struct Run {
  Stretch start;   // until every absent door is offline
  Stretch steady;  // kWindowS after that
};

Stretch Measure(const std::vector<Clock::time_point>& polls, Clock::time_point from, Clock::time_point to) {
  Stretch s;
  std::vector<Clock::time_point> in;
  for (const Clock::time_point& p : polls) {
    if (p >= from && p <= to) in.push_back(p);
  }
  s.polls_per_s = static_cast<double>(in.size()) / std::chrono::duration<double>(to - from).count();
  // The edges count as gaps too: a stretch that opens or closes on a long
  // wait must show it.
  Clock::time_point last = from;
  for (const Clock::time_point& p : in) {
    s.longest_gap_ms = std::max(s.longest_gap_ms, std::chrono::duration<double, std::milli>(p - last).count());
    last = p;
  }
  s.longest_gap_ms = std::max(s.longest_gap_ms, std::chrono::duration<double, std::milli>(to - last).count());
  return s;
}

// One run with `absent` doors beside the live one (0: the live door alone).
Run MeasureRun(int absent) {
  BenchSite site;
  site.StartSimulator(1);
  std::vector<int> addresses = {BenchSite::kFirstAddress};
  for (int i = 0; i < absent; ++i) addresses.push_back(BenchSite::kFirstAddress + 10 + i);
  site.WriteConfig(addresses, kReplyTimeoutMs, kProbeIntervalS, kPollIntervalMs);
  site.StartRunner();
  std::vector<Clock::time_point> polls;
  std::uint64_t seen = 0;
  int offline = 0;
  Clock::time_point all_offline{};
  const Clock::time_point started = Clock::now();
  // Absent doors are offline after three polls each: one in the first
  // cycle, then one probe a cycle.
  const auto give_up = started + std::chrono::seconds(3 * absent * 3 + 60 + kWindowS);
  for (;;) {
    const Json::Value status = site.Status();
    const Clock::time_point now = Clock::now();
    const std::uint64_t p = status["devices"][0]["link"]["polls"].asUInt64();
    // A count that moved by more than one between two looks: each poll at
    // this look, as near as it can be seen.
    for (; seen < p; ++seen) polls.push_back(now);
    if (all_offline == Clock::time_point{}) {
      offline = 0;
      for (const Json::Value& d : status["devices"]) offline += d["link"]["state"].asString() == "offline";
      if (offline == absent) all_offline = now;
    } else if (now >= all_offline + std::chrono::seconds(kWindowS)) {
      break;
    }
    if (now > give_up) throw std::runtime_error("doors not offline: " + CompactJson(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  site.StopRunner();
  Run run;
  // From the first poll: the runner's own start is not the bus's doing.
  run.start = polls.empty() || absent == 0 ? Stretch{} : Measure(polls, polls.front(), all_offline);
  run.steady = Measure(polls, all_offline, all_offline + std::chrono::seconds(kWindowS));
  return run;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  s.low = v.front();
  s.high = v.back();
  s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

void ReportSpread(const std::string& name, const std::vector<double>& values, const std::string& unit) {
  const Spread s = SpreadOf(values);
  Report(name + ", median", s.median, unit);
  std::printf("%s, range: %.4g to %.4g %s over %zu runs\n", name.c_str(), s.low, s.high, unit.c_str(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  try {
    std::vector<double> alone;
    for (int r = 0; r < repeats; ++r) alone.push_back(MeasureRun(0).steady.polls_per_s);
    ReportSpread("bus, live door alone: polls", alone, "/s");
    const double reference = SpreadOf(alone).median;
    for (int absent : {7, 15}) {
      const std::string name = "bus, 1 live door and " + std::to_string(absent) + " absent";
      std::vector<double> start_share, start_gap, steady_share, steady_gap;
      for (int r = 0; r < repeats; ++r) {
        const Run run = MeasureRun(absent);
        start_share.push_back(run.start.polls_per_s / reference);
        start_gap.push_back(run.start.longest_gap_ms / kPollIntervalMs);
        steady_share.push_back(run.steady.polls_per_s / reference);
        steady_gap.push_back(run.steady.longest_gap_ms / kPollIntervalMs);
      }
      ReportSpread(name + ", until all offline: live door's polls / its polls alone", start_share, "x");
      ReportSpread(name + ", until all offline: longest gap / poll interval (target <= 2)", start_gap, "x");
      ReportSpread(
          name + ", " + std::to_string(kWindowS) + " s of probes: live door's polls / its polls alone (target >= 0.95)",
          steady_share, "x");
      ReportSpread(name + ", " + std::to_string(kWindowS) + " s of probes: longest gap / poll interval (target <= 2)",
                   steady_gap, "x");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bus_round_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
