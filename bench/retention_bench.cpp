// What retention costs the saves: a door device saving events one by one
// into a table whose old rows retention is deleting at the same time,
// against the same saves with retention stopped, in alternating windows on
// the same file. Retention runs as the runner runs it (its own thread and
// connection, batches of 500 rows); the table holds enough old rows that it
// deletes through every window it runs in. The saves come every 10 ms, far
// closer than a 9600-baud readout brings records (one per 300 ms or more),
// so each batch of deletions meets saves.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "runner/event_db.h"
#include "runner/event_retention.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kWindows = 16;  // alternating, half with retention running
constexpr int kSavesPerWindow = 100;
constexpr int kOldRows = 300000;
constexpr double kSaveEveryMs = 10;

}  // namespace

void RetentionSection(Results& results) {
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db", "wal");
  {
    sqlite3* db = nullptr;
    sqlite3_open("QelDevice.db", &db);
    sqlite3_exec(
        db,
        ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOldRows) +
         ") INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) "
         "SELECT 100, datetime('2020-01-01', '+' || i || ' minutes'), 1, 1, CAST(i % 5000 AS TEXT), "
         "'正常打卡' FROM n")
            .c_str(),
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto controller = std::make_shared<QelController>();
  auto doors = MakeDoors(controller, 1);
  DoorProbe& door = *doors.front();
  door.SaveDoorEvent(0, "", "开关门记录-开启", BenchEventTime());  // its connection open before the clock runs

  qelhost::RetentionPolicy policy;
  policy.days = 365;
  policy.interval_s = 1;
  std::vector<double> with, without, with_medians, without_medians;
  long long rows_before = 0, rows_after = 0;
  auto count = [](long long& into) {
    sqlite3* db = nullptr;
    sqlite3_open("QelDevice.db", &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM hxwpa31_event", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) into = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  };
  count(rows_before);
  for (int w = 0; w < kWindows; ++w) {
    const bool retaining = w % 2 == 1;
    std::unique_ptr<qelhost::EventRetention> retention;
    if (retaining) {
      retention = std::make_unique<qelhost::EventRetention>("QelDevice.db", policy);
      retention->Start();
    }
    std::vector<double> window;
    const double first = NowSeconds();
    for (int i = 0; i < kSavesPerWindow; ++i) {
      const double due = first + i * kSaveEveryMs / 1e3;
      if (NowSeconds() < due) std::this_thread::sleep_for(std::chrono::duration<double>(due - NowSeconds()));
      const double start = NowSeconds();
      door.SaveDoorEvent(0, "", "开关门记录-开启", BenchEventTime());
      window.push_back((NowSeconds() - start) * 1e3);
    }
    retention.reset();
    (retaining ? with_medians : without_medians).push_back(Median(window));
    (retaining ? with : without).insert((retaining ? with : without).end(), window.begin(), window.end());
  }
  count(rows_after);
  const auto range = [](const std::vector<double>& v) {
    return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 5) + "-" +
           std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 5);
  };
  results.Add("retention", "save while retention deletes, median (window medians " + range(with_medians) + " ms)",
              Median(with), "ms",
              "save without retention, median, alternating windows (" + range(without_medians) + " ms)",
              Median(without), Target::RatioAtMost(1.10));
  results.Add("retention", "save while retention deletes, worst", *std::max_element(with.begin(), with.end()), "ms",
              "save without retention, worst", *std::max_element(without.begin(), without.end()));
  const double deleted = static_cast<double>(rows_before + kWindows / 2 * kSavesPerWindow * 2 - rows_after);
  results.Add("retention", "old rows deleted meanwhile", deleted, "rows", "old rows at the start",
              static_cast<double>(rows_before));
}
