#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "demo/sim_bench.h"
#include "demo/subprocess.h"

// The end-to-end benchmarks' set-up: a fresh folder, doortavo-sim on a pty
// serving some addresses, and a runner driving the real doortavo.so against
// it with doors at any addresses (those the simulator does not serve are
// absent). The built programs are used as they are.
class BenchSite {
 public:
  BenchSite();
  ~BenchSite();

  // The simulator serving `count` controllers at the addresses from
  // kFirstAddress on.
  static constexpr int kFirstAddress = qelhost::kBenchDoorAddress;
  void StartSimulator(int count);
  // One door per address, data ids 1, 2, ...; poll_interval_ms 0 (rounds
  // back to back) unless given.
  void WriteConfig(const std::vector<int>& door_addresses, int reply_timeout_ms, int offline_poll_interval_s,
                   int poll_interval_ms = 0);
  void StartRunner(const std::vector<std::string>& extra = {});
  void StopRunner();

  Json::Value Status() const;
  Json::Value Sim(const std::string& line) const { return bench_->Sim(line); }
  const qelhost::SimBench& bench() const { return *bench_; }

 private:
  std::string dir_;
  std::unique_ptr<qelhost::SimBench> bench_;
  std::unique_ptr<qelhost::Subprocess> runner_;
};

// A figure as one line on standard output, "name: value unit", and the same
// as a JSON line appended to $QEL_BENCH_JSON when that is set.
void Report(const std::string& name, double value, const std::string& unit);
