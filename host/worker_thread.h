#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A loop on a thread of its own, with what every such loop needs around it:
// a stop that ends the loop's wait at once, a wake-up that ends it early
// without stopping, and a join on Stop that is safe twice, before Start and
// from the owner's destructor.
//
// The stop flag and the wake-up live under one lock. By default that is the
// helper's own. A loop that also waits for state of its owner's (queued
// requests, a pending write) gives the owner's lock and condition variable
// instead, so that one wait sees the stop and that state together, and a
// change the owner makes under its lock and notifies is never missed.
//
// The loop leaves when a wait answers false (or when Stopping() says so);
// nothing stops it from outside. Start, RequestStop and Stop may be called
// from any thread but the loop's own. With the owner's lock, declare the
// helper after that lock and condition variable, and stop it before
// anything the loop uses goes.
class WorkerThread {
 public:
  WorkerThread();
  WorkerThread(std::mutex& mutex, std::condition_variable& wake);
  // Stops and joins.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `loop` on a new thread, after clearing the stop of an earlier
  // Stop. Does nothing while the thread of an earlier Start runs.
  void Start(std::function<void()> loop);
  // Asks the loop to stop and ends its wait; returns at once. The loop
  // sees the stop from now until the next Start, also when it never ran.
  void RequestStop();
  // RequestStop, then waits for the loop to return.
  void Stop();
  // True from Start until Stop has joined the thread.
  bool Started() const;

  // Ends the loop's current wait early, or its next one when it is not
  // waiting now: a wake-up that comes while the loop works is not lost.
  void Wake();

  bool Stopping() const;
  // The same, with the lock held (the owner's, in a predicate of its own).
  bool StoppingLocked() const { return stop_; }

  // For the loop: waits `period` or until a Wake; false once stopping.
  bool WaitFor(std::chrono::steady_clock::duration period);
  // With `lock` held on the lock: waits until `deadline`, a Wake or
  // `ready()`, which is called with the lock held; false once stopping.
  template <class Ready>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Ready ready) {
    wake_->wait_until(lock, deadline, [&] { return stop_ || woken_ || ready(); });
    return Woken();
  }
  // The same without a deadline.
  template <class Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    wake_->wait(lock, [&] { return stop_ || woken_ || ready(); });
    return Woken();
  }

 private:
  // With the lock held: takes the wake-up; false once stopping.
  bool Woken();

  std::mutex own_mutex_;
  std::condition_variable own_wake_;
  std::mutex* const mutex_;
  std::condition_variable* const wake_;
  bool stop_ = false;   // under *mutex_
  bool woken_ = false;  // under *mutex_

  // Serialises Start and Stop, so that two stops never join one thread
  // together; never taken by the loop.
  mutable std::mutex control_;
  std::thread thread_;
};
