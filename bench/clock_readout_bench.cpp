// A readout of 200 swipes when a clock is wrong, beside the same readout
// with right clocks: a controller clock six months ahead of the unit's, and
// a unit clock before the plug-in's build day. A door on a recording line
// against the simulated controller, driven as the port thread drives it
// (poll, replies, the reply timeout when the controller says nothing), so
// a record held back for its time shows as the readouts it costs. Judged by
// the time on the line: the pauses the device keeps, the bytes at 9600
// baud and each reply timeout the exchange waits out; the in-process time
// is shown beside it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "door/clock_sanity.h"
#include "sim/controller_sim.h"
#include "tests/support/door_rig.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

constexpr int kSwipes = 200;
constexpr int kRepeats = 5;
constexpr double kReplyTimeoutMs = 1000;  // the runner's default
constexpr int kMostRounds = 5000;

struct Clocks {
  const char* name;
  ptime unit;
  ptime controller;
  bool build_day_floor;  // the plug-in's own earliest time, not the test's
};

struct Cost {
  double line_ms = 0;
  double process_ms = 0;
  int rounds = 0;
};

// One door and its controller holding kSwipes records, read out to the last.
Cost ReadOut(const Clocks& clocks) {
  DoorRig rig(17, 5, 1);
  rig.SetClock(clocks.unit);
  if (clocks.build_day_floor) clock_sanity::SetEarliest(std::nullopt);
  ControllerSim controller(5, clocks.controller);
  for (int i = 0; i < kSwipes; ++i) {
    controller.AddSwipe(0, 0, 1000000u + static_cast<unsigned int>(i),
                        clocks.controller - boost::posix_time::minutes(kSwipes - i));
  }
  Cost cost;
  std::size_t cursor = 0;
  // What the device sent since the last call goes to the controller; its
  // reply comes back. Pauses and bytes count as line time.
  auto pump = [&]() {
    const std::vector<RecordingLine::Event> events = rig.line->Events();
    std::vector<unsigned char> reply;
    for (; cursor < events.size(); ++cursor) {
      const RecordingLine::Event& e = events[cursor];
      if (e.kind == RecordingLine::Event::Kind::kPause) {
        cost.line_ms += e.ms;
        continue;
      }
      cost.line_ms += e.bytes.size() * 11 * 1000.0 / 9600;
      const std::vector<unsigned char> answer = controller.OnBytes(e.bytes);
      reply.insert(reply.end(), answer.begin(), answer.end());
    }
    cost.line_ms += reply.size() * 11 * 1000.0 / 9600;
    return reply;
  };
  const double start = NowSeconds();
  while (controller.State().stored > 0 && cost.rounds < kMostRounds) {
    ++cost.rounds;
    rig.line->Clear();
    cursor = 0;
    rig.device->RefreshStatus();
    for (;;) {
      const std::vector<unsigned char> reply = pump();
      if (reply.empty()) {
        cost.line_ms += kReplyTimeoutMs;  // the port waits it out
        controller.OnIdle();
        break;
      }
      if (rig.Feed(reply) == 0) {
        pump();  // the last acknowledgement
        break;
      }
    }
  }
  cost.process_ms = (NowSeconds() - start) * 1e3;
  if (controller.State().stored > 0 || rig.Rows().size() != static_cast<std::size_t>(kSwipes)) {
    std::fprintf(stderr, "%s: %zu records left, %zu rows stored\n", clocks.name, controller.State().stored,
                 rig.Rows().size());
  }
  return cost;
}

std::string Range(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

}  // namespace

void ClockSection(Results& results) {
  const ptime right = time_from_string("2026-12-19 09:30:00");
  const Clocks reference{"right clocks", right, right, false};
  const Clocks wrong[] = {
      {"controller clock 6 months ahead", right, right + boost::gregorian::months(6), false},
      {"unit clock before the build day", time_from_string("2020-01-01 09:30:00"), right, true},
  };
  for (const Clocks& clocks : wrong) {
    std::vector<double> line, line_ref, process, process_ref;
    int rounds = 0, rounds_ref = 0;
    // Alternating, so a change of the machine's load meets both alike.
    for (int i = 0; i < kRepeats; ++i) {
      const Cost c = ReadOut(clocks);
      const Cost r = ReadOut(reference);
      line.push_back(c.line_ms / 1e3);
      line_ref.push_back(r.line_ms / 1e3);
      process.push_back(c.process_ms);
      process_ref.push_back(r.process_ms);
      rounds = c.rounds;
      rounds_ref = r.rounds;
    }
    const std::string name = std::string("readout of 200 swipes, ") + clocks.name;
    results.Add("clocks", name + ": line time, median of " + std::to_string(kRepeats) + " (" + Range(line) + " s)",
                Median(line), "s", "right clocks (" + Range(line_ref) + " s)", Median(line_ref),
                Target::RatioAtMost(1.05));
    results.Add("clocks", name + ": process time, median (" + Range(process) + " ms)", Median(process), "ms",
                "right clocks (" + Range(process_ref) + " ms)", Median(process_ref));
    results.Add("clocks", name + ": readouts", rounds, "rounds", "right clocks", rounds_ref, Target::RatioAtMost(1.0));
  }
}
