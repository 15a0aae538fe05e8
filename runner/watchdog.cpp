#include "runner/watchdog.h"

#include <fmt/core.h>

#include "runner/log.h"

namespace qelhost {

Watchdog::Watchdog(std::vector<WatchedThread> threads, std::chrono::milliseconds feed_every,
                   std::chrono::milliseconds bound, std::function<void()> feed)
    : threads_(std::move(threads)), feed_every_(feed_every), bound_(bound), feed_(std::move(feed)) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void Watchdog::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Watchdog::Stuck() const {
  const Heartbeat::Clock::time_point now = Heartbeat::Clock::now();
  for (const WatchedThread& watched : threads_) {
    const char* call = nullptr;
    Heartbeat::Clock::time_point since;
    if (!watched.heartbeat->Busy(call, since) || now - since <= bound_) continue;
    const double seconds = std::chrono::duration<double>(now - since).count();
    return fmt::format("{} has been inside {} for {:.1f} s", watched.name, call ? call : "a call", seconds);
  }
  return std::string();
}

void Watchdog::Loop() {
  bool starving = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const std::string stuck = Stuck();
    if (stuck.empty()) {
      if (starving) Log("watchdog: fed again, every port thread is making progress");
      starving = false;
      feed_();
    } else if (!starving) {
      starving = true;
      LogAs(LogPriority::kError, "watchdog: not fed any more: {}", stuck);
    }
    lock.lock();
    wake_.wait_for(lock, feed_every_, [this] { return stop_; });
  }
}

}  // namespace qelhost
