// The bus round with absent doors: 8 doors on one line, 0, 1 or 7 of them
// without a controller, against the round of the live doors alone. The
// runner polls back to back (poll_interval_ms 0); a round's length is the
// time between two polls of the first door, averaged over a window once the
// absent doors are offline. The window holds no probe of an offline door
// (offline_poll_interval_s is an hour); what the probes cost is reported
// apart, from the reply timeout and the probe interval.
//   bus_round_bench [ROUNDS]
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
#include "runner/json_text.h"

namespace {

constexpr int kDoors = 8;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kProbeIntervalS = 30;  // the default offline_poll_interval_s

// Mean round of door 1, in ms, with `live` controllers present and the
// doors at `addresses`.
double MeasureRound(int live, const std::vector<int>& addresses, int rounds) {
  BenchSite site;
  site.StartSimulator(live);
  site.WriteConfig(addresses, kReplyTimeoutMs, 3600);
  site.StartRunner();
  const int absent = static_cast<int>(addresses.size()) - live;
  auto offline = [&] {
    int n = 0;
    const Json::Value status = site.Status();  // kept: the loop reads into it
    for (const Json::Value& d : status["devices"]) n += d["link"]["state"].asString() == "offline";
    return n;
  };
  const int wait_ms = 3 * (absent * kReplyTimeoutMs + 2000) + 10000;
  if (!qelhost::WaitFor([&] { return offline() == absent; }, wait_ms)) {
    throw std::runtime_error("doors not offline: " + qelhost::CompactJson(site.Status()));
  }
  // Past the clock setting of the second poll, so the window holds plain rounds.
  qelhost::WaitFor([&] { return site.Status()["devices"][0]["link"]["polls"].asUInt64() >= 3; }, 10000);
  using Clock = std::chrono::steady_clock;
  auto polls = [&] { return site.Status()["devices"][0]["link"]["polls"].asUInt64(); };
  // The next change of the count, seen within a few milliseconds.
  auto next_change = [&](std::uint64_t from) {
    std::uint64_t p = polls();
    while (p <= from) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      p = polls();
    }
    return p;
  };
  const std::uint64_t p0 = next_change(polls());
  const Clock::time_point t0 = Clock::now();
  std::uint64_t p1 = p0;
  // At least five seconds too, so short rounds are not timed by a handful.
  while (p1 < p0 + static_cast<std::uint64_t>(rounds) || Clock::now() - t0 < std::chrono::seconds(5)) {
    p1 = next_change(p1);
  }
  const Clock::time_point t1 = Clock::now();
  site.StopRunner();
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / static_cast<double>(p1 - p0);
}

std::vector<int> Addresses(int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(BenchSite::kFirstAddress + i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    for (int absent : {0, 1, 7}) {
      const int live = kDoors - absent;
      const double bus = MeasureRound(live, Addresses(kDoors), rounds);
      const double alone = MeasureRound(live, Addresses(live), rounds);
      const std::string name = "bus round, 8 doors, " + std::to_string(absent) + " absent";
      Report(name, bus, "ms");
      Report(name + ", live doors alone", alone, "ms");
      Report(name + ", ratio", bus / alone, "x");
      // Every probe interval, each offline door costs one reply timeout.
      Report(name + ", probe cost averaged over the interval",
             absent * kReplyTimeoutMs / (kProbeIntervalS * 1000.0) * 100.0, "% of wall time");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bus_round_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
