// Door events saved per second through SaveDoorEvent: one device alone, and
// several devices, each with its own connection, saving at once into one
// database file from their own threads as the daemon drives them. "lost"
// counts events that did not become rows despite the four attempts; it must
// stay 0.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "framework/qel_controller.h"
#include "host/local_clock.h"
#include "tests/support/door_probe.h"
#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Saves per device per iteration: enough that starting the threads does not
// weigh in the figure.
constexpr int kBatch = 50;

void BM_SaveDoorEvent(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  TempDir dir;
  CreateEventDatabase();
  auto controller = std::make_shared<QelController>();
  std::vector<std::unique_ptr<DoorProbe>> doors;
  for (int i = 0; i < devices; ++i) {
    doors.push_back(std::make_unique<DoorProbe>());
    Json::Value settings;
    settings["appSetting"]["doorId"] = 1 + i;
    settings["appSetting"]["diId"] = 1;
    doors.back()->Init(controller, 100 + i, settings);
  }

  long long saves = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& door : doors) {
      DoorProbe* d = door.get();
      threads.emplace_back([d] {
        for (int n = 0; n < kBatch; ++n) d->SaveDoorEvent(0, "", "开关门记录-开启", LocalClock::NowSecond());
      });
    }
    for (std::thread& t : threads) t.join();
    saves += static_cast<long long>(devices) * kBatch;
  }

  // After the timed loop: not counted in the figures.
  SqlFile file;
  const long long rows = std::stoll(file.Scalar("SELECT count(*) FROM hxwpa31_event").value_or("0"));
  state.SetItemsProcessed(saves);
  state.counters["devices"] = devices;
  state.counters["saves"] = static_cast<double>(saves);
  state.counters["lost"] = static_cast<double>(saves - rows);
}

BENCHMARK(BM_SaveDoorEvent)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
