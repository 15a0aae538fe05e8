// Several door devices, each with its own connection as in the daemon,
// saving at once into one database file from their own threads. Each
// device count is run alternately with one device alone, the reference.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "runner/event_db.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRounds = 3;
// Saves per device per run: enough that starting the threads does not
// weigh in the figure.
constexpr int kBatch = 25;

struct Run {
  double seconds = 0;
  long long saves = 0;
  std::vector<double> latencies;  // every single save, in seconds
};

void SaveAtOnce(std::vector<std::unique_ptr<DoorProbe>>& doors, Run& into) {
  std::vector<std::vector<double>> latencies(doors.size());
  const double start = NowSeconds();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < doors.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kBatch; ++n) {
        const double t = NowSeconds();
        doors[i]->SaveDoorEvent(0, "", "开关门记录-开启", BenchEventTime());
        latencies[i].push_back(NowSeconds() - t);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  into.seconds += NowSeconds() - start;
  into.saves += static_cast<long long>(doors.size()) * kBatch;
  for (const auto& l : latencies) into.latencies.insert(into.latencies.end(), l.begin(), l.end());
}

}  // namespace

void ConcurrencySection(Results& results) {
  for (int count : {4, 16}) {
    TempDir dir;
    qelhost::EnsureEventDatabase("QelDevice.db", "wal");
    auto controller = std::make_shared<QelController>();
    auto many = MakeDoors(controller, count);
    auto one = MakeDoors(controller, 1);
    Run alone, together;
    for (int round = 0; round < kRounds; ++round) {
      SaveAtOnce(one, alone);
      SaveAtOnce(many, together);
    }
    const std::string n = std::to_string(count) + " devices on one file (WAL)";
    results.Add("concurrency", n + ": events/s", together.saves / together.seconds, "events/s",
                "1 device alone, alternating", alone.saves / alone.seconds);
    results.Add("concurrency", n + ": worst single save",
                *std::max_element(together.latencies.begin(), together.latencies.end()) * 1e3, "ms",
                "median save of 1 device alone", Median(alone.latencies) * 1e3);
    SqlFile file;
    const long long rows = std::stoll(file.Scalar("SELECT count(*) FROM hxwpa31_event").value_or("0"));
    results.Add("concurrency", n + ": events lost", static_cast<double>(together.saves + alone.saves - rows), "events",
                "events saved", static_cast<double>(together.saves + alone.saves), Target::FigureAtMost(0));
  }
}
