/*
 * Turns the sync figures of the doors into text and writes it to a stream in the style fixed at
 * construction. Update and Finish join the doors' lines into one and hand it to Show, which
 * rewrites the terminal line or prints a new one. Only Update is held to the plain-line interval.
 */
#include "cli/sync_progress.h"

#include <cmath>

#include <fmt/core.h>

namespace qelhost {
namespace {

// "45 s", "10 min", "2 h 05 min": rounded up, so a run never shows "0 min
// left" while a card is still out.
std::string Duration(double seconds) {
  const long long s = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  if (s < 60) return fmt::format("{} s", s);
  // Adding 59 before the division rounds up: 61 s gives 2 min, and 3541 s gives 60 minutes, which
  // prints as "1 h 00 min".
  const long long minutes = (s + 59) / 60;
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
}

std::string Joined(const std::vector<DoorProgress>& doors, std::string (*line)(const DoorProgress&)) {
  std::string text;
  for (const DoorProgress& door : doors) text += (text.empty() ? "" : "; ") + line(door);
  return text;
}

}  // namespace

std::string ProgressLine(const DoorProgress& door) {
  std::string line = fmt::format("door {}: {}/{} cards", door.data_id, door.done, door.total);
  // Keeps both divisions below from dividing by zero.
  if (door.done == 0 || door.seconds <= 0) return line;
  // 300 of 900 cards in 150 s is 120 a minute, so the other 600 need 300 s: "5 min left".
  const double per_minute = static_cast<double>(door.done) * 60.0 / door.seconds;
  line += fmt::format(", {}/min", static_cast<long long>(std::lround(per_minute)));
  if (door.done < door.total) {
    line += ", " + Duration(static_cast<double>(door.total - door.done) * 60.0 / per_minute) + " left";
  }
  return line;
}

std::string SummaryLine(const DoorProgress& door) {
  return fmt::format("door {}: {} card{}, {} acknowledged, {} refused, {} unknown, in {}", door.data_id, door.total,
                     door.total == 1 ? "" : "s", door.acknowledged, door.refused, door.unknown, Duration(door.seconds));
}

void SyncProgress::Update(const std::vector<DoorProgress>& doors, std::chrono::steady_clock::time_point now) {
  if (style_ == ProgressStyle::kQuiet) return;
  // shown_ lets the first line through, whatever last_ holds.
  if (style_ == ProgressStyle::kLines && shown_ && now - last_ < kPlainEvery) return;
  last_ = now;
  Show(Joined(doors, ProgressLine));
}

void SyncProgress::Finish(const std::vector<DoorProgress>& doors) {
  if (style_ != ProgressStyle::kQuiet) {
    Show(Joined(doors, ProgressLine));
    if (style_ == ProgressStyle::kTerminal) out_ << '\n';
  }
  for (const DoorProgress& door : doors) out_ << SummaryLine(door) << '\n';
  out_.flush();
}

void SyncProgress::Show(const std::string& line) {
  shown_ = true;
  if (style_ == ProgressStyle::kLines) {
    out_ << line << std::endl;
    return;
  }
  // Blanks over what a longer line before left on the terminal.
  out_ << '\r' << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ') << std::flush;
  // A 34-byte line after a 40-byte one is padded with 6 blanks.
  width_ = line.size();
}

}  // namespace qelhost
