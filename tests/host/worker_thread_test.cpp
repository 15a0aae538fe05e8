// The worker-thread helper: a stop or a wake-up ends a wait however long it
// is, is never lost when it comes while the loop works, and stopping is
// safe however often and from wherever it is asked.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/worker_thread.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::hours;

// A loop that counts its rounds and waits an hour between them: only a
// wake-up or a stop can end its wait within the test.
struct CountingLoop {
  std::atomic<int> rounds{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> last_wait{true};
  WorkerThread worker;  // last: stopped before what its loop uses goes

  void Start() {
    worker.Start([this] {
      do {
        ++rounds;
      } while ((last_wait = worker.WaitFor(hours(1))));
      returned = true;
    });
  }
};

TEST(WorkerThread, StopEndsAWaitAtOnceAndTheWaitSaysStop) {
  CountingLoop loop;
  loop.Start();
  ASSERT_TRUE(WaitUntil([&] { return loop.rounds == 1; }));
  loop.worker.Stop();  // an hour's wait would hold the test here
  EXPECT_TRUE(loop.returned);
  EXPECT_FALSE(loop.last_wait);
  EXPECT_EQ(loop.rounds, 1);
  EXPECT_FALSE(loop.worker.Started());
}

TEST(WorkerThread, WakeEndsAWaitWithoutStoppingAndIsKeptWhileTheLoopWorks) {
  std::mutex hold;
  std::unique_lock<std::mutex> busy(hold);
  std::atomic<int> rounds{0};
  WorkerThread worker;
  worker.Start([&] {
    do {
      ++rounds;
      std::lock_guard<std::mutex> working(hold);  // the loop "works" while the test holds it
    } while (worker.WaitFor(hours(1)));
  });
  ASSERT_TRUE(WaitUntil([&] { return rounds == 1; }));
  worker.Wake();  // while the loop works: its next wait ends at once
  busy.unlock();
  ASSERT_TRUE(WaitUntil([&] { return rounds == 2; }));
  EXPECT_FALSE(worker.Stopping());
  worker.Wake();
  ASSERT_TRUE(WaitUntil([&] { return rounds == 3; }));
  worker.Stop();
  EXPECT_EQ(rounds, 3);  // each wake-up ended one wait, no more
}

TEST(WorkerThread, StoppingIsSafeTwiceBeforeStartFromManyThreadsAndFromTheDestructor) {
  {
    WorkerThread never_started;
    never_started.Stop();
    never_started.Stop();
    EXPECT_TRUE(never_started.Stopping());  // a loop run now would leave at once
  }
  CountingLoop loop;
  loop.Start();
  ASSERT_TRUE(WaitUntil([&] { return loop.rounds == 1; }));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { loop.worker.Stop(); });
  for (std::thread& t : stoppers) t.join();
  EXPECT_TRUE(loop.returned);
  loop.worker.Stop();
  // Started again, the stop is forgotten; the destructor stops this one.
  loop.returned = false;
  loop.Start();
  ASSERT_TRUE(WaitUntil([&] { return loop.rounds == 2; }));
  EXPECT_FALSE(loop.worker.Stopping());
  EXPECT_TRUE(loop.worker.Started());
  loop.Start();  // while it runs: nothing
  EXPECT_EQ(loop.rounds, 2);
}

TEST(WorkerThread, RequestStopReturnsAtOnceAndStopThenJoins) {
  std::mutex hold;
  std::unique_lock<std::mutex> busy(hold);
  std::atomic<bool> working{false};
  WorkerThread worker;
  worker.Start([&] {
    working = true;
    std::lock_guard<std::mutex> held(hold);
    while (worker.WaitFor(hours(1))) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return working.load(); }));
  worker.RequestStop();  // the loop is held: this must not wait for it
  EXPECT_TRUE(worker.Stopping());
  EXPECT_TRUE(worker.Started());
  busy.unlock();
  worker.Stop();
  EXPECT_FALSE(worker.Started());
}

// With the owner's lock, one wait sees the owner's state and the stop: a
// change made and notified under that lock is never missed, and a stop ends
// the wait the same way.
TEST(WorkerThread, OnTheOwnersLockAWaitEndsForTheOwnersStateAndForAStop) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> queue;  // under mutex
  std::vector<int> taken;  // the loop's, read after Stop
  WorkerThread worker(mutex, changed);
  worker.Start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (worker.Wait(lock, [&] { return !queue.empty(); })) {
      EXPECT_FALSE(worker.StoppingLocked());
      taken.insert(taken.end(), queue.begin(), queue.end());
      queue.clear();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(i);
    }
    changed.notify_all();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return queue.empty();
    }));
  }
  // A deadline ends a wait that nothing else ends, and does not stop.
  std::atomic<bool> timed_out{false}, done{false};
  WorkerThread timer(mutex, changed);
  timer.Start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    timed_out =
        timer.WaitUntil(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(10), [] { return false; });
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  timer.Stop();
  EXPECT_TRUE(timed_out);
  worker.Stop();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

}  // namespace
