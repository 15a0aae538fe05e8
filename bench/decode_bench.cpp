// CPU per swipe record in `process`: a long readout fed to a door device on
// a recording line, every record saved to a WAL database as the runner
// creates it, against the time the same record takes on the line.
#include <cstdint>
#include <vector>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "runner/event_db.h"
#include "tests/support/door_rig.h"

namespace {

constexpr int kRecords = 200;
constexpr int kDecodeRounds = 3;
// A record on the line: 6 bytes in and a 2-byte acknowledgement out, 11
// bits a byte (start, 8 data, parity, stop) at 9600 baud, then the 150 ms
// pause the device must keep after each acknowledgement.
constexpr double kRecordLineMs = (6 + 2) * 11 * 1000.0 / 9600 + 150;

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

struct PerRecord {
  double cpu_ms = 0;
  double wall_ms = 0;
  std::size_t rows = 0;
};

// Without a date header every record fails its date and is dropped before
// the store: what is left is the protocol's own cost.
PerRecord Readouts(bool with_date) {
  DoorRig rig(17, 5, 1, /*with_database=*/false);
  qelhost::EnsureEventDatabase("QelDevice.db", "wal");
  const auto units = ReadoutUnits(kRecords, with_date);
  double cpu = 0, wall = 0;
  for (int round = 0; round < kDecodeRounds; ++round) {
    rig.device->state_ = 12;
    const double cpu_start = ThreadCpuSeconds();
    const double wall_start = NowSeconds();
    for (auto unit : units) rig.device->process(unit.data(), static_cast<unsigned int>(unit.size()));
    cpu += ThreadCpuSeconds() - cpu_start;
    wall += NowSeconds() - wall_start;
    rig.line->Clear();
  }
  PerRecord p;
  p.cpu_ms = cpu / (kDecodeRounds * kRecords) * 1e3;
  p.wall_ms = wall / (kDecodeRounds * kRecords) * 1e3;
  p.rows = rig.Rows().size();
  return p;
}

}  // namespace

void DecodeSection(Results& results) {
  const std::string line = "a record on the line at 9600 baud with its 150 ms pause";
  const PerRecord saved = Readouts(true);
  results.Add("decode", "process, record saved: CPU per record", saved.cpu_ms, "ms", line, kRecordLineMs,
              Target::RatioAtMost(0.1));
  results.Add("decode", "process, record saved: wall time per record", saved.wall_ms, "ms", line, kRecordLineMs,
              Target::RatioAtMost(1.0));
  results.Add("decode", "records not saved", kDecodeRounds * kRecords - static_cast<double>(saved.rows), "records",
              "records read out", kDecodeRounds * kRecords, Target::FigureAtMost(0));
  const PerRecord dropped = Readouts(false);
  results.Add("decode", "process, record dropped (no date): CPU per record", dropped.cpu_ms, "ms", line, kRecordLineMs);
}
