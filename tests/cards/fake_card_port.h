#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cards/card_sync.h"

// A port's background lane for card requests: one thread that runs the
// jobs in the order given, one at a time, answering each card's request as
// the script says (1 acknowledged, 2 refused, -1 no answer; nullopt: the
// port could not run it), and keeping what was sent. It can be held, so
// that jobs wait in it, and it answers what it still holds with nullopt
// when it goes, as a stopping port does.
class FakeCardPort : public qelhost::CardPort {
 public:
  using Clock = std::chrono::steady_clock;
  // The reported value for the `attempt`-th request (from 1) of `card`.
  using Script = std::function<std::optional<std::int32_t>(std::int64_t card, int attempt)>;

  struct Sent {
    int code = 0;
    std::string input;
    std::int64_t card = 0;
    int report_code = 0;
    Clock::time_point at;
  };

  explicit FakeCardPort(Script script = [](std::int64_t, int) { return 1; })
      : script_(std::move(script)), thread_([this] { Run(); }) {}
  ~FakeCardPort() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FakeCardPort(const FakeCardPort&) = delete;
  FakeCardPort& operator=(const FakeCardPort&) = delete;

  void Submit(const qelhost::DeviceRequest& request, const qelhost::DeviceRequest& report,
              std::function<void(std::optional<std::int32_t>)> done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({request, report, std::move(done)});
    max_in_hand_ = std::max(max_in_hand_, jobs_.size() + (running_ ? 1 : 0));
    wake_.notify_all();
  }

  // Answers `count` more jobs, then holds the rest until Release.
  void HoldAfter(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_after_ = answered_ + count;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_after_.reset();
    wake_.notify_all();
  }

  std::vector<Sent> SentRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::int64_t> SentCards() const {
    std::vector<std::int64_t> cards;
    for (const Sent& s : SentRequests()) cards.push_back(s.card);
    return cards;
  }
  std::size_t Answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  std::size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }
  // The most jobs it held at once, the one it ran included.
  std::size_t MaxInHand() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_in_hand_;
  }

 private:
  struct Job {
    qelhost::DeviceRequest request;
    qelhost::DeviceRequest report;
    std::function<void(std::optional<std::int32_t>)> done;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (!jobs_.empty() && !Held()); });
      if (stop_) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      long long card = 0;
      std::sscanf(job.request.input.c_str(), "%*s %lld", &card);
      const int attempt = ++attempts_[card];
      sent_.push_back({job.request.code, job.request.input, card, job.report.code, Clock::now()});
      lock.unlock();
      job.done(script_(card, attempt));
      lock.lock();
      running_ = false;
      ++answered_;
    }
    std::deque<Job> left = std::move(jobs_);
    lock.unlock();
    for (Job& job : left) job.done(std::nullopt);
  }

  bool Held() const { return hold_after_ && answered_ >= *hold_after_; }

  const Script script_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool stop_ = false;
  std::optional<std::size_t> hold_after_;
  std::size_t answered_ = 0;
  std::size_t max_in_hand_ = 0;
  std::map<std::int64_t, int> attempts_;
  std::vector<Sent> sent_;
  std::thread thread_;
};
