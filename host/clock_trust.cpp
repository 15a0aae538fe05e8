/*
 * Decides whether the local time can be relied on and reports each change of that decision.
 * Refresh gathers the evidence (the time, the synchronisation state, the operator's flag, the
 * stored event times), hands it to JudgeClock, which keeps no state, and stores the verdict for
 * Current. Start repeats this on a thread. Two mutexes divide the work: refresh_mutex_ is held
 * through a whole judgement and taken first, mutex_ only while confirmed_ or verdict_ is touched.
 */
#include "host/clock_trust.h"

#include <sys/timex.h>

#include <exception>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "framework/unit_clock.h"
#include "host/local_clock.h"

namespace {

// The kernel marks a clock unsynchronised once its error bound reaches
// 16 s (NTP_PHASE_LIMIT); a time service that stopped leaves a bound
// that only grows.
constexpr long kMostErrorUs = 16000000;

std::string Days(long days) { return std::to_string(days) + (days == 1 ? " day" : " days"); }

}  // namespace

std::string ClockVerdict::CacheJson() const {
  Json::Value entry(Json::objectValue);
  entry[unit_clock::kTrustedField] = trusted;
  entry[unit_clock::kReasonField] = reason;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, entry);
}

ClockVerdict JudgeClock(const ClockEvidence& e) {
  ClockVerdict v;
  if (e.synchronised.value_or(false)) {
    v.basis = "synchronised";
    return v;
  }
  if (e.confirmed) {
    v.basis = "confirmed";
    return v;
  }
  const bool bounded = e.stored.newest || e.stored.newest_own;
  v.basis = bounded ? "stored events" : (e.synchronised ? "not synchronised" : "nothing stored");
  // Tested before any subtraction, since a special time such as not_a_date_time gives no usable
  // difference.
  if (e.now.is_special()) {
    v.trusted = false;
    v.reason = "the local time cannot be read";
    return v;
  }
  const std::string unsynced = e.synchronised ? " and it is not synchronised" : "";
  if (e.stored.newest_own && e.now < *e.stored.newest_own - kMostBehindOwnEvent) {
    v.trusted = false;
    v.reason = "the local time is " + Days((*e.stored.newest_own - e.now).hours() / 24) +
               " before the newest event the unit stamped itself" + unsynced;
    return v;
  }
  if (e.stored.newest) {
    // Whole days, rounded down: 30 days and 23 hours count as 30 and pass, 31 full days do not.
    const long days = (e.now - *e.stored.newest).hours() / 24;
    if (days > kMostDaysPastNewestEvent) {
      v.trusted = false;
      v.reason = "the local time is " + Days(days) + " past the newest stored event" + unsynced;
    }
  }
  return v;
}

std::optional<bool> KernelSynchronised() {
  if (LocalClock::Pinned()) return std::nullopt;
  // With modes left at zero the call only reads the kernel's state.
  struct timex tx {};
  const int state = ::ntp_adjtime(&tx);
  if (state < 0) return std::nullopt;
  return state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0 && tx.maxerror < kMostErrorUs;
}

ClockTrust::ClockTrust(StoredSource stored, Changed changed, SyncSource sync)
    : stored_(std::move(stored)), changed_(std::move(changed)), sync_(std::move(sync)) {}

ClockTrust::~ClockTrust() { Stop(); }

void ClockTrust::SetConfirmed(bool confirmed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmed_ = confirmed;
  }
  if (thread_.Started()) thread_.Wake();
}

ClockVerdict ClockTrust::Refresh() {
  std::lock_guard<std::mutex> order(refresh_mutex_);
  ClockEvidence evidence;
  evidence.now = LocalClock::NowSecond();
  if (sync_) evidence.synchronised = sync_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    evidence.confirmed = confirmed_;
  }
  // Not asked for when synchronised, as JudgeClock returns before it looks at the stored times.
  if (stored_ && !evidence.synchronised.value_or(false)) {
    try {
      evidence.stored = stored_();
    } catch (const std::exception&) {
      // A database that cannot be read bounds nothing.
    }
  }
  const ClockVerdict verdict = JudgeClock(evidence);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reason counts too, so a suspect clock going from 31 to 32 days past is reported again.
    changed = !verdict_ || !(*verdict_ == verdict);
    verdict_ = verdict;
  }
  // Called without mutex_, so the callback may use Current; refresh_mutex_ is still held, so
  // calling Refresh from it would deadlock.
  if (changed && changed_) changed_(verdict);
  return verdict;
}

ClockVerdict ClockTrust::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before the first Refresh this is the default verdict, which is trusted.
  return verdict_.value_or(ClockVerdict{});
}

void ClockTrust::Start(std::chrono::seconds period) {
  // The loop waits before it judges, so an earlier verdict needs a call to Refresh.
  thread_.Start([this, period] {
    while (thread_.WaitFor(period)) Refresh();
  });
}

void ClockTrust::Stop() { thread_.Stop(); }
