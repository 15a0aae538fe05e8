// Throughput of the reply state machine over a long readout: the count reply,
// a date header and many swipe records, each acknowledged, fed in chunks of a
// given size, with every record saved to a real SQLite file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/door_rig.h"

namespace {

constexpr int kRecords = 500;
// What a 9600-baud line carries at most: 11 bits a byte (start, 8 data,
// parity, stop). A ratio above 1 means the device keeps up with the line.
constexpr double kLineBytesPerSecond = 9600.0 / 11.0;

// The controller's side of one readout, one unit per entry.
std::vector<std::vector<unsigned char>> ReadoutUnits(int records, bool with_date) {
  std::vector<std::vector<unsigned char>> units;
  units.push_back({0x26, 0x26, 0x06, 0x06, static_cast<unsigned char>(records >> 8),
                   static_cast<unsigned char>(records & 0xFF), 0x00});
  if (with_date) units.push_back({0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x05});
  for (int i = 0; i < records; ++i) {
    const std::uint32_t card = 1000000 + static_cast<std::uint32_t>(i);
    units.push_back({static_cast<unsigned char>((i % 8) * 16), static_cast<unsigned char>(card >> 16),
                     static_cast<unsigned char>(card >> 8), static_cast<unsigned char>(card), 14,
                     static_cast<unsigned char>(i % 60)});
  }
  return units;
}

// One readout per iteration; arg 0 is the chunk size the bytes arrive in.
void RunReadout(benchmark::State& state, bool with_date) {
  DoorRig rig;
  const auto units = ReadoutUnits(kRecords, with_date);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = 0;
  for (const auto& u : units) bytes += u.size();
  std::vector<unsigned char> scratch(64);
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig.device->state_ = reply_state::kRecordCount;
    int last = 1;
    for (const auto& u : units) {
      for (std::size_t at = 0; at < u.size(); at += chunk) {
        const std::size_t n = std::min(chunk, u.size() - at);
        std::copy(u.begin() + at, u.begin() + at + n, scratch.begin());
        last = rig.device->process(scratch.data(), static_cast<unsigned int>(n));
      }
    }
    if (last != 0 || rig.device->state_ != reply_state::kPollReply) state.SkipWithError("the readout did not end");
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    rig.line->Clear();
    state.ResumeTiming();
  }
  // This library's built-in rates divide by CPU time; a save mostly waits
  // for the disk, so the figures that matter are per wall-clock second.
  const double iterations = static_cast<double>(state.iterations());
  if (wall_seconds > 0) {
    state.counters["wall_bytes_per_s"] = iterations * static_cast<double>(bytes) / wall_seconds;
    state.counters["wall_records_per_s"] = iterations * kRecords / wall_seconds;
    state.counters["x_line_rate"] = iterations * static_cast<double>(bytes) / wall_seconds / kLineBytesPerSecond;
  }
  // Rows in the table after all iterations: 0 means nothing was saved.
  state.counters["rows"] = static_cast<double>(rig.Rows().size());
}

// Every record becomes a row: one transaction per record.
void BM_ReadoutSaved(benchmark::State& state) { RunReadout(state, true); }
// No date header: every record fails its date and is dropped before the
// store, which leaves the cost of the protocol itself.
void BM_ReadoutDecodeOnly(benchmark::State& state) { RunReadout(state, false); }

}  // namespace

// For scale, a 9600-baud line delivers under 1 kB/s, about 160 records/s.
BENCHMARK(BM_ReadoutSaved)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadoutDecodeOnly)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
