/*
 * Passes reload requests between threads as a queue of promises: Ask adds one and blocks on its
 * future until Answer, called by the loop or by Close, sets it.
 */
#include "runner/reload_requests.h"

#include <utility>

namespace qelhost {

ReloadResult ReloadRequests::Ask() {
  std::future<ReloadResult> outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that guards the push, so a request is either refused here or found by
    // Close.
    if (!open_) return ReloadResult{false, closed_why_};
    waiting_.emplace_back();
    // Taken before unlocking, as Take may then move the promise away.
    outcome = waiting_.back().get_future();
  }
  return outcome.get();
}

void ReloadRequests::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

bool ReloadRequests::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !waiting_.empty();
}

std::vector<std::promise<ReloadResult>> ReloadRequests::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(waiting_, {});
}

void ReloadRequests::Answer(std::vector<std::promise<ReloadResult>>& taken, const ReloadResult& result) {
  for (std::promise<ReloadResult>& request : taken) request.set_value(result);
  // A second set_value on the same promise would throw.
  taken.clear();
}

void ReloadRequests::Close(const std::string& why) {
  std::vector<std::promise<ReloadResult>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    closed_why_ = why;
    left.swap(waiting_);
  }
  Answer(left, ReloadResult{false, why});
}

}  // namespace qelhost
