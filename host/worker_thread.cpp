/*
 * Runs a caller's loop on its own thread and ends its waits through two flags, stop_ and woken_.
 * Both are set under *mutex_ before the condition variable is notified, so a waiting loop cannot
 * miss the change. control_ separately orders Start and Stop.
 */
#include "host/worker_thread.h"

#include <utility>

WorkerThread::WorkerThread() : mutex_(&own_mutex_), wake_(&own_wake_) {}

WorkerThread::WorkerThread(std::mutex& mutex, std::condition_variable& wake) : mutex_(&mutex), wake_(&wake) {}

WorkerThread::~WorkerThread() { Stop(); }

void WorkerThread::Start(std::function<void()> loop) {
  std::lock_guard<std::mutex> control(control_);
  // Stays joinable after the loop has returned by itself, so a restart needs a Stop first.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    stop_ = false;
    woken_ = false;
  }
  thread_ = std::thread(std::move(loop));
}

void WorkerThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    stop_ = true;
  }
  // Every waiter: the owner's condition variable may have others (a client
  // waiting for its answer) that must see the stop as well.
  wake_->notify_all();
}

void WorkerThread::Stop() {
  std::lock_guard<std::mutex> control(control_);
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::Started() const {
  std::lock_guard<std::mutex> control(control_);
  return thread_.joinable();
}

void WorkerThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    woken_ = true;
  }
  wake_->notify_all();
}

bool WorkerThread::Stopping() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return stop_;
}

bool WorkerThread::WaitFor(std::chrono::steady_clock::duration period) {
  std::unique_lock<std::mutex> lock(*mutex_);
  // The predicate is never true, so only time, a Wake or a stop ends this; a plain timeout returns
  // true.
  return WaitUntil(lock, std::chrono::steady_clock::now() + period, [] { return false; });
}

bool WorkerThread::Woken() {
  woken_ = false;
  return !stop_;
}
