/*
 * Runs a thread that calls the feed callback only while no watched thread is past the bound. Each
 * period Loop asks Stuck for an offender and withholds the feed as long as one is named; feeding
 * resumes by itself once that call returns.
 */
#include "runner/watchdog.h"

#include <fmt/core.h>

#include "runner/log.h"

namespace qelhost {

Watchdog::Watchdog(std::vector<WatchedThread> threads, std::chrono::milliseconds feed_every,
                   std::chrono::milliseconds bound, std::function<void()> feed)
    : threads_(std::move(threads)), feed_every_(feed_every), bound_(bound), feed_(std::move(feed)) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start() {
  thread_.Start([this] { Loop(); });
}

void Watchdog::Stop() { thread_.Stop(); }

std::string Watchdog::Stuck() const {
  const Heartbeat::Clock::time_point now = Heartbeat::Clock::now();
  for (const WatchedThread& watched : threads_) {
    const char* call = nullptr;
    Heartbeat::Clock::time_point since;
    // The bound itself is still allowed: with 30 s, a call at 30.0 s passes and one at 30.1 s is
    // reported.
    if (!watched.heartbeat->Busy(call, since) || now - since <= bound_) continue;
    const double seconds = std::chrono::duration<double>(now - since).count();
    return fmt::format("{} has been inside {} for {:.1f} s", watched.name, call ? call : "a call", seconds);
  }
  return std::string();
}

void Watchdog::Loop() {
  bool starving = false;
  // The check comes before the wait, so the first feed does not lag a period behind Start.
  // starving limits the log to one line per change.
  do {
    const std::string stuck = Stuck();
    if (stuck.empty()) {
      if (starving) Log("watchdog: fed again, every port thread is making progress");
      starving = false;
      feed_();
    } else if (!starving) {
      starving = true;
      LogAs(LogPriority::kError, "watchdog: not fed any more: {}", stuck);
    }
  } while (thread_.WaitFor(feed_every_));
}

}  // namespace qelhost
