#include "device_types/link_health.h"

#include <algorithm>

#include <fmt/core.h>

#include "host/local_clock.h"
#include "store/time_text.h"

namespace qelhost {

const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kOnline:
      return "online";
    case LinkState::kStale:
      return "stale";
    case LinkState::kOffline:
      return "offline";
  }
  return "?";
}

LinkTime LinkTime::Now() { return LinkTime{LocalClock::NowSecond(), LocalClock::NowUnix()}; }

std::chrono::milliseconds LinkHealth::FirstProbeGap() const {
  return std::min<std::chrono::milliseconds>(kFirstProbe, offline_poll_interval_);
}

bool LinkHealth::PollDue(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_.state != LinkState::kOffline || now >= next_probe_;
}

bool LinkHealth::Probing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_.state == LinkState::kOffline || !figures_.last_reply;
}

bool LinkHealth::Polled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_.polls > 0;
}

LinkHealth::Clock::time_point LinkHealth::ProbeDueSince() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_.state == LinkState::kOffline ? next_probe_ : last_poll_;
}

std::string LinkHealth::OnExchange(const ExchangeReport& report, Clock::time_point now, const LinkTime& at) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkFigures& f = figures_;
  if (report.poll) {
    ++f.polls;
    last_poll_ = now;
  }
  if (report.ended) ++f.replies;
  if (!report.any_byte) ++f.timeouts;
  // Bytes the device never ended the exchange on are as garbled as a reply
  // that cannot answer the request; one count per exchange either way.
  if (report.unexpected || (report.any_byte && !report.ended)) ++f.garbled;

  if (report.ended) {
    f.last_reply = at;
    f.stale_since.reset();
  } else if (!f.stale_since) {
    f.stale_since = at;
  }

  std::string line;
  if (report.any_byte) {
    // Whatever came, the controller is there: it is not absent, however
    // badly it answered.
    f.misses = 0;
    if (f.state == LinkState::kOffline) {
      if (offline_logged_) {
        line = fmt::format("back online (offline since {})", store::time_to_text(f.offline_since->local).value_or("?"));
      }
      f.offline_since.reset();
      offline_logged_ = false;
    }
    f.state = report.ended ? LinkState::kOnline : LinkState::kStale;
    return line;
  }
  if (!report.poll) {
    // A control request nobody answered says as much about presence as a
    // poll, but the back-off counts polls only, so its rhythm stays simple.
    if (f.state == LinkState::kOnline) f.state = LinkState::kStale;
    return line;
  }
  ++f.misses;
  if (f.state == LinkState::kOffline) {
    // Half as long again each time: a reboot of several seconds still finds
    // a probe soon after, and the full interval comes within a minute or two.
    probe_gap_ = std::min(probe_gap_ * 3 / 2, offline_poll_interval_);
    next_probe_ = now + probe_gap_;
    return line;
  }
  f.state = LinkState::kStale;
  if (f.misses < kMissesOffline) return line;
  return GoOfflineLocked(
      now, at,
      fmt::format("{} polls unanswered in a row; probed after {} s, then ever less often up to every {} s until it "
                  "answers",
                  f.misses, std::chrono::duration_cast<std::chrono::seconds>(FirstProbeGap()).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(offline_poll_interval_).count()));
}

std::string LinkHealth::OnNoLine(Clock::time_point now, const LinkTime& at) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkFigures& f = figures_;
  ++f.misses;
  if (!f.stale_since) f.stale_since = at;
  // The back-off is for a controller that does not answer; one whose
  // adapter comes back is polled in the next round, and only a silence
  // after that starts the back-off afresh.
  std::string line;
  if (f.state != LinkState::kOffline) {
    f.state = LinkState::kStale;
    if (f.misses >= kMissesOffline) {
      line = GoOfflineLocked(
          now, at,
          fmt::format("its port has not been open for {} rounds in a row; polled as soon as it opens", f.misses));
    }
  }
  next_probe_ = now;
  probe_gap_ = FirstProbeGap();
  return line;
}

std::string LinkHealth::GoOfflineLocked(Clock::time_point now, const LinkTime& at, const std::string& why) {
  LinkFigures& f = figures_;
  f.state = LinkState::kOffline;
  f.offline_since = at;
  probe_gap_ = FirstProbeGap();
  next_probe_ = now + probe_gap_;
  if (last_offline_line_ && now - *last_offline_line_ < kOfflineLogInterval) return std::string();
  last_offline_line_ = now;
  offline_logged_ = true;
  return fmt::format("offline: {}, its block stale since {}", why,
                     f.stale_since ? store::time_to_text(f.stale_since->local).value_or("?") : "the start");
}

void LinkHealth::OnLateBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.garbled;
}

void LinkHealth::OnReadout() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.readouts;
}

void LinkHealth::OnClockSetting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.clock_settings;
}

void LinkHealth::OnControl(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.control[result];
}

LinkFigures LinkHealth::Figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

std::string LinkHealth::FiguresLine(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_figures_line_ && now - *last_figures_line_ < kFiguresLogInterval) return std::string();
  // Polls and replies move every round on a healthy line; a line each
  // minute saying so is noise.
  LinkFigures notable = figures_;
  notable.polls = 0;
  notable.replies = 0;
  notable.misses = 0;
  const std::string key = FiguresText(notable) + LinkStateName(notable.state);
  if (key == last_figures_key_) return std::string();
  last_figures_key_ = key;
  last_figures_line_ = now;
  return FiguresText(figures_);
}

std::string FiguresText(const LinkFigures& f) {
  std::string control;
  for (const auto& entry : f.control) {
    control += fmt::format("{}{}: {}", control.empty() ? "" : ", ", entry.first, entry.second);
  }
  return fmt::format(
      "link {}: polls {}, replies {}, timeouts {}, garbled {}, readouts {}, clock settings {}, control requests "
      "by result {{{}}}",
      LinkStateName(f.state), f.polls, f.replies, f.timeouts, f.garbled, f.readouts, f.clock_settings, control);
}

}  // namespace qelhost
