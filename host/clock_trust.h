#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/worker_thread.h"

// Whether the unit's own clock may be passed on (set into controllers) and
// measured against (the age of stored events). A unit without a
// battery-backed clock or time synchronisation can come up years off in
// either direction; a clock years ahead set into every controller stamps
// every swipe after it wrong, and ages every stored row past its retention.
//
// The kernel's synchronisation state decides where there is one. Without
// it, what is stored bounds the clock: no earlier than a day before the
// newest event the unit stamped itself (a door contact's transition, not a
// controller's record, whose clock may be the wrong one), and no later than
// kMostDaysPastNewestEvent after the newest stored event of any kind. An
// operator who has checked the clock confirms it (the "clock_confirmed"
// key), which trusts it for as long as the key is set.

// What the stored events say of the present.
struct StoredTimes {
  std::optional<boost::posix_time::ptime> newest;      // of any event
  std::optional<boost::posix_time::ptime> newest_own;  // of those the unit stamped itself
};

struct ClockVerdict {
  bool trusted = true;
  // What the verdict rests on: "synchronised", "confirmed", "stored events",
  // "nothing stored" (no bound to hold it to) or "not synchronised".
  std::string basis = "nothing stored";
  std::string reason;  // why the clock is suspect; "" when trusted
  bool operator==(const ClockVerdict& o) const {
    return trusted == o.trusted && basis == o.basis && reason == o.reason;
  }
  // The cache entry a device reads (framework/unit_clock.h).
  std::string CacheJson() const;
};

// Longer than a site's usual quiet spell (a closure over the holidays)
// with no event stored, and far shorter than the clock faults seen, which
// are years off: a clock further past the newest stored event waits for
// synchronisation or an operator.
inline constexpr int kMostDaysPastNewestEvent = 30;
// A clock set back by the hour when summer time ends is not behind.
inline const boost::posix_time::hours kMostBehindOwnEvent(24);

struct ClockEvidence {
  boost::posix_time::ptime now;
  std::optional<bool> synchronised;  // the kernel's word; none: no kernel state to be had
  bool confirmed = false;
  StoredTimes stored;
};

ClockVerdict JudgeClock(const ClockEvidence& evidence);

// The kernel's synchronisation state (ntp_adjtime): true while a time
// service keeps the clock synchronised within its error bound; nullopt
// when the kernel cannot say, or when LocalClock is pinned (the kernel's
// state is not the pinned clock's).
std::optional<bool> KernelSynchronised();

// Judges the clock at Refresh and every period on a thread of its own,
// calling `changed` with each verdict that differs from the last (and the
// first).
class ClockTrust {
 public:
  using StoredSource = std::function<StoredTimes()>;
  using Changed = std::function<void(const ClockVerdict&)>;
  using SyncSource = std::function<std::optional<bool>()>;

  ClockTrust(StoredSource stored, Changed changed, SyncSource sync = KernelSynchronised);
  ~ClockTrust();
  ClockTrust(const ClockTrust&) = delete;
  ClockTrust& operator=(const ClockTrust&) = delete;

  void SetConfirmed(bool confirmed);
  // Judges now; a stored-times source that throws leaves the bounds unknown.
  ClockVerdict Refresh();
  ClockVerdict Current() const;

  void Start(std::chrono::seconds period);
  void Stop();

 private:
  StoredSource stored_;
  Changed changed_;
  SyncSource sync_;
  mutable std::mutex mutex_;
  bool confirmed_ = false;
  std::optional<ClockVerdict> verdict_;
  std::mutex refresh_mutex_;  // one judgement at a time, so `changed` sees them in order
  WorkerThread thread_;
};
