// The port thread's loop and what it takes between exchanges: control
// requests first, then background jobs while no round is due.
#include <algorithm>
#include <future>
#include <stdexcept>

#include "runner/log.h"
#include "runner/port_worker.h"

namespace qelhost {

void PortWorker::Start() {
  thread_.Start([this] { Loop(); });
}

void PortWorker::RequestStop() { thread_.RequestStop(); }

void PortWorker::Stop() {
  thread_.Stop();
  // Each client still waiting gets its answer at once.
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(jobs_);
  }
  for (Job& job : dropped) job.drop();
  // Only a port never started has any left: a running one answers its own.
  DropBackground();
}

bool PortWorker::Stopping() { return thread_.Stopping(); }

std::size_t PortWorker::QueuedRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

std::size_t PortWorker::QueuedBackground() {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_.size();
}

std::chrono::milliseconds PortWorker::RoundInterval() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RoundIntervalLocked(std::chrono::steady_clock::now());
}

std::chrono::milliseconds PortWorker::RoundIntervalLocked(std::chrono::steady_clock::time_point now) const {
  const std::chrono::milliseconds normal(timing_.poll_interval_ms);
  // A job queued from its predecessor's done, or soon after it, keeps the
  // line busy; a pause of a whole poll interval gives it back to the rounds.
  const bool busy =
      background_running_ || !background_.empty() || (background_ended_ && now - *background_ended_ < normal);
  return busy ? std::max(normal, std::chrono::milliseconds(timing_.busy_poll_interval_ms)) : normal;
}

void PortWorker::RunJobs() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty() || thread_.StoppingLocked()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.run();
  }
}

bool PortWorker::RunBackground() {
  BackgroundJob job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (background_.empty() || thread_.StoppingLocked()) return false;
    job = std::move(background_.front());
    background_.pop_front();
    background_running_ = true;
  }
  // Back-to-back jobs never leave the loop's wait to time out, which is
  // where the contacts are followed between rounds.
  if (!awaiting_open_) FollowOtherContacts(nullptr);
  const IoctlOutcome outcome = RunIoctl(job.device, job.request.code, job.request.input, &job.report);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    background_ended_ = std::chrono::steady_clock::now();
    background_running_ = false;
  }
  try {
    job.done(outcome);
  } catch (const std::exception& e) {
    LogAs(LogPriority::kWarning, "port {}: device {}: a background request's outcome was not taken: {}", name_,
          job.device->DataId(), e.what());
  }
  return true;
}

void PortWorker::DropBackground() {
  std::deque<BackgroundJob> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(background_);
  }
  IoctlOutcome outcome;
  outcome.dropped = true;
  for (BackgroundJob& job : dropped) {
    try {
      job.done(outcome);
    } catch (const std::exception& e) {
      LogAs(LogPriority::kWarning, "port {}: a dropped background request's outcome was not taken: {}", name_,
            e.what());
    }
  }
}

void PortWorker::Loop() {
  using Clock = std::chrono::steady_clock;
  while (!Stopping()) {
    const Clock::time_point started = Clock::now();
    Cycle();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!thread_.StoppingLocked()) {
      Clock::time_point now = Clock::now();
      const Clock::time_point next = started + RoundIntervalLocked(now);
      if (now >= next) break;
      // Control requests before background jobs, and only one of those at
      // a time, so that a request or a due round waits for one job at most.
      if (!jobs_.empty() || !background_.empty()) {
        const bool control = !jobs_.empty();
        lock.unlock();
        if (control) {
          RunJobs();
        } else {
          RunBackground();
        }
        lock.lock();
        continue;
      }
      // A long poll interval must not leave the contacts unfollowed, and a
      // busy one ends once the background work has paused long enough.
      Clock::time_point until = std::min(next, now + std::chrono::milliseconds(kContactFollowMs));
      if (background_ended_) {
        const Clock::time_point calm = *background_ended_ + std::chrono::milliseconds(timing_.poll_interval_ms);
        if (calm > now) until = std::min(until, calm);
      }
      if (wake_.wait_until(lock, until) == std::cv_status::timeout) {
        now = Clock::now();
        if (now < started + RoundIntervalLocked(now)) {
          lock.unlock();
          if (!awaiting_open_) FollowOtherContacts(nullptr);
          lock.lock();
        }
      }
    }
  }
  DropBackground();
}

IoctlOutcome PortWorker::Ioctl(QelSPDevice* device, int code, const std::string& input, std::chrono::milliseconds wait,
                               const DeviceRequest* report) {
  // A request given up by its client must not run later: a door opening
  // that arrives a minute late is worse than none.
  struct Ticket {
    std::mutex mutex;
    bool started = false;
    bool cancelled = false;
    std::promise<IoctlOutcome> promise;
  };
  auto ticket = std::make_shared<Ticket>();
  std::future<IoctlOutcome> future = ticket->promise.get_future();
  std::optional<DeviceRequest> follow_up;
  if (report != nullptr) follow_up = *report;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.StoppingLocked()) throw std::runtime_error("port " + name_ + " is stopping");
    Job job;
    job.run = [this, ticket, device, code, input, follow_up] {
      {
        std::lock_guard<std::mutex> lock(ticket->mutex);
        if (ticket->cancelled) return;
        ticket->started = true;
      }
      ticket->promise.set_value(RunIoctl(device, code, input, follow_up ? &*follow_up : nullptr));
    };
    job.drop = [ticket] {
      std::lock_guard<std::mutex> lock(ticket->mutex);
      if (ticket->started || ticket->cancelled) return;
      ticket->cancelled = true;
      // A value, not an exception: the client raises its own error, so no
      // exception object is shared between threads.
      IoctlOutcome dropped;
      dropped.dropped = true;
      ticket->promise.set_value(dropped);
    };
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  if (future.wait_for(wait) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(ticket->mutex);
    if (!ticket->started) {
      ticket->cancelled = true;
      throw std::runtime_error("port " + name_ + " did not get to the request in time; it was not sent");
    }
  }
  // Started (it ends within its reply timeout) or dropped by Stop.
  IoctlOutcome outcome = future.get();
  if (outcome.dropped) throw std::runtime_error("port " + name_ + " stopped before the request ran; it was not sent");
  return outcome;
}

void PortWorker::Background(QelSPDevice* device, DeviceRequest request, DeviceRequest report,
                            std::function<void(const IoctlOutcome&)> done) {
  DoorOf(device);  // a device of another port throws here, not on the port thread
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.StoppingLocked()) {
      background_.push_back(BackgroundJob{device, std::move(request), std::move(report), std::move(done)});
      queued = true;
    }
  }
  if (queued) {
    wake_.notify_all();
    return;
  }
  IoctlOutcome dropped;
  dropped.dropped = true;
  done(dropped);
}

}  // namespace qelhost
