#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace qelhost {

// One door's sync run as `cards.progress` reports it.
struct DoorProgress {
  unsigned int data_id = 0;
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t acknowledged = 0;
  std::size_t refused = 0;
  std::size_t unknown = 0;
  bool running = false;
  double seconds = 0;  // since the run started
};

// "door 17: 812/2000 cards, 118/min, 10 min left"; the rate and the time
// left once a card is done.
std::string ProgressLine(const DoorProgress& door);
// "door 17: 2000 cards, 1998 acknowledged, 1 refused, 1 unknown, in 17 min"
std::string SummaryLine(const DoorProgress& door);

// How a sync shows its progress: one line rewritten in place (a terminal),
// plain lines every kPlainEvery and at the end (a pipe or a file), or none.
enum class ProgressStyle { kTerminal, kLines, kQuiet };

class SyncProgress {
 public:
  static constexpr std::chrono::seconds kPlainEvery{2};

  SyncProgress(std::ostream& out, ProgressStyle style) : out_(out), style_(style) {}
  // The doors' figures as of `now`: shown at once on a terminal, as a line
  // when kPlainEvery has passed since the last one otherwise.
  void Update(const std::vector<DoorProgress>& doors, std::chrono::steady_clock::time_point now);
  // The last figures: the final progress (ending the line a terminal
  // rewrites), then, whatever the style, one summary line a door.
  void Finish(const std::vector<DoorProgress>& doors);

 private:
  void Show(const std::string& line);

  std::ostream& out_;
  const ProgressStyle style_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t width_ = 0;  // of the line on the terminal
};

}  // namespace qelhost
