// How often an idle runner writes its cache file: two doors publishing a
// block with a new time stamp every round and nothing else changing, with
// the runner's test of changes. Time runs 100 times faster than the unit's
// (a 1 s round every 10 ms, the runner's default 60 s interval as 600 ms),
// so ten minutes take six seconds.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "device_types/door/door_block_change.h"
#include "door/door_tavo_data.h"
#include "host/file_cache.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kSpeedUp = 100;
constexpr int kIntervalS = 60;  // the runner's default cache_write_interval_s
constexpr int kRoundMs = 1000;
constexpr int kMinutes = 10;

std::string Block(unsigned int data_id, int round) {
  DoorTavo_Data_t block{};
  block.data_id = data_id;
  block.time[5] = static_cast<unsigned char>(round / 60);
  block.time[6] = static_cast<unsigned char>(round % 60);
  return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

}  // namespace

void CacheSection(Results& results) {
  TempDir dir;
  FileCache cache(dir.File("qelhost.cache"), std::chrono::milliseconds(kIntervalS * 1000 / kSpeedUp),
                  qelhost::DoorBlockChangeTest({"17", "18"}));
  // The first blocks are new keys, written at once; the count starts after.
  cache.Put("17", Block(17, 0));
  cache.Put("18", Block(18, 0));
  while (cache.writes() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int first = cache.writes();
  const double start = NowSeconds();
  const int rounds = kMinutes * 60 * 1000 / kRoundMs;
  for (int round = 1; round <= rounds; ++round) {
    cache.Put("17", Block(17, round));
    cache.Put("18", Block(18, round));
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs / kSpeedUp));
  }
  const double minutes = (NowSeconds() - start) * kSpeedUp / 60;
  results.Add("cache", "idle cache writes per minute (2 doors, 1 s rounds)", (cache.writes() - first) / minutes,
              "writes/min", "target: 1 a minute", 1.0, Target::FigureAtMost(1.0));
}
