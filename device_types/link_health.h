#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace qelhost {

// How a device answers on its line, as the port thread sees it; the same
// for every device type.
//   online:  its last exchange ended with a complete reply;
//   stale:   it has not answered completely since its last reply (or not at
//            all since the start), but has missed fewer than kMissesOffline
//            polls in a row; its published block is no longer current;
//   offline: it missed kMissesOffline polls in a row and is only probed
//            until it answers again: first kFirstProbe after it went
//            offline, then at one and a half times the last gap each
//            time, up to the offline poll interval. A round whose port is
//            not open (an adapter unplugged) misses its poll as surely as
//            one nobody answers, and counts the same.
enum class LinkState { kOnline, kStale, kOffline };
const char* LinkStateName(LinkState state);

// A moment as the status shows it: local time for people, Unix time for
// scripts and metrics.
struct LinkTime {
  boost::posix_time::ptime local;
  std::chrono::system_clock::time_point unix;
  static LinkTime Now();
};

// Everything counted for one device since the start.
struct LinkFigures {
  LinkState state = LinkState::kStale;
  std::uint64_t polls = 0;               // RefreshStatus put a poll on the wire
  std::uint64_t replies = 0;             // exchanges the device ended (process returned 0)
  std::uint64_t timeouts = 0;            // exchanges without a byte within the reply timeout
  std::uint64_t garbled = 0;             // bytes the device did not end an exchange on
  std::uint64_t readouts = 0;            // record requests seen on the wire (a door's GETINF)
  std::uint64_t clock_settings = 0;      // clock settings seen on the wire (a door's STIMER)
  std::map<int, std::uint64_t> control;  // control requests by the device's result
  int misses = 0;                        // polls unanswered in a row
  std::optional<LinkTime> last_reply;
  std::optional<LinkTime> stale_since;    // first exchange since the last reply that did not end
  std::optional<LinkTime> offline_since;  // when it was marked offline
};

// What one exchange came to, for the counters.
struct ExchangeReport {
  bool poll = false;        // a round's poll (not a control request's exchange)
  bool ended = false;       // the device ended it
  bool any_byte = false;    // something came back
  bool unexpected = false;  // a reply that cannot answer what was sent
};

// One device's link state and counters. Written by the port thread, read by
// the control thread; every member call is atomic under its own lock. Time
// comes in from the caller, so the back-off can be tested without waiting.
class LinkHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMissesOffline = 3;
  // One offline line per device per interval: one that comes and goes every
  // few rounds must not fill the log. Its back-online line is written only
  // when its offline line was.
  static constexpr std::chrono::minutes kOfflineLogInterval{10};
  // The counters' log line comes at most this often.
  static constexpr std::chrono::minutes kFiguresLogInterval{1};

  // A controller back from a reboot is read out within seconds; one that
  // stays away costs the line ever less.
  static constexpr std::chrono::seconds kFirstProbe{2};

  explicit LinkHealth(std::chrono::milliseconds offline_poll_interval)
      : offline_poll_interval_(offline_poll_interval) {}

  // Whether this round's poll goes on the wire; false for an offline device
  // between two of its probes.
  bool PollDue(Clock::time_point now) const;
  // Whether its poll is a probe: the device is offline or has never answered,
  // so the poll most likely waits for nothing, and waits for a timeout of its
  // own. The port sends at most one probe a cycle, once the device has had
  // its first poll (see Polled).
  bool Probing() const;
  // Whether a poll of it has gone out and been counted since the start. A
  // port polls every device not yet polled in its first cycle, so a line
  // full of doors is heard in one round, not one door a cycle; only those
  // that stay silent then take their turn as probes.
  bool Polled() const;
  // Since when its probe has been due, for taking the longest waiting first.
  Clock::time_point ProbeDueSince() const;
  // An exchange is over. Returns the line to log when it changed the device's
  // state in a way worth a line (marked offline, back online), else empty.
  std::string OnExchange(const ExchangeReport& report, Clock::time_point now, const LinkTime& at);
  // A round without the wire: the port is not open, so no poll went out.
  // It counts toward offline as a missed poll does (no poll nor timeout is
  // counted), and an offline device's probe is then due at once, so the
  // round after the port opens again hears it. Returns the line to log, as
  // OnExchange does.
  std::string OnNoLine(Clock::time_point now, const LinkTime& at);
  // Bytes that came after an exchange had ended, thrown away before the next.
  void OnLateBytes();
  void OnReadout();
  void OnClockSetting();
  void OnControl(int result);

  LinkFigures Figures() const;
  // The counters as one log line, when kFiguresLogInterval has passed since
  // the last and something beyond the routine polls and replies moved;
  // otherwise empty.
  std::string FiguresLine(Clock::time_point now);

 private:
  const std::chrono::milliseconds offline_poll_interval_;
  mutable std::mutex mutex_;
  LinkFigures figures_;
  // Marks the device offline after its kMissesOffline-th miss; the line to
  // log, or empty. `why` ends "offline: " in that line.
  std::string GoOfflineLocked(Clock::time_point now, const LinkTime& at, const std::string& why);
  std::chrono::milliseconds FirstProbeGap() const;

  Clock::time_point next_probe_{};
  Clock::time_point last_poll_{};
  std::chrono::milliseconds probe_gap_{0};
  std::optional<Clock::time_point> last_offline_line_;
  bool offline_logged_ = false;
  std::optional<Clock::time_point> last_figures_line_;
  std::string last_figures_key_;
};

// "polls 120, replies 117, timeouts 3, ..." for the log.
std::string FiguresText(const LinkFigures& f);

}  // namespace qelhost
