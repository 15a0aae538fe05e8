// The watchdog feed: fed while the port threads make progress, starved while
// one is stuck inside a single call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "runner/heartbeat.h"
#include "runner/log.h"
#include "runner/port_worker.h"
#include "runner/watchdog.h"
#include "tests/support/fake_duplex_line.h"

namespace {

using namespace std::chrono_literals;
using qelhost::Heartbeat;
using qelhost::HeartbeatScope;
using qelhost::PortTiming;
using qelhost::PortWorker;

// Polls `condition` every few milliseconds for up to `timeout_ms`.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}
using qelhost::Watchdog;

// A device whose RefreshStatus can be made to hang until released: a driver
// call that never comes back.
class HangingDevice : public QelSPDevice {
 public:
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  int RefreshStatus() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++rounds_;
    released_.wait(lock, [this] { return !hang_; });
    return 0;
  }
  int process(unsigned char*, unsigned int) override { return 0; }

  void Hang() {
    std::lock_guard<std::mutex> lock(mutex_);
    hang_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hang_ = false;
    }
    released_.notify_all();
  }
  int rounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool hang_ = false;
  int rounds_ = 0;
};

TEST(RunnerWatchdog, HeartbeatIsBusyOnlyInsideACall) {
  Heartbeat heartbeat;
  const char* call = nullptr;
  Heartbeat::Clock::time_point since;
  EXPECT_FALSE(heartbeat.Busy(call, since));
  const auto before = Heartbeat::Clock::now();
  {
    HeartbeatScope scope(heartbeat, "Read");
    ASSERT_TRUE(heartbeat.Busy(call, since));
    EXPECT_STREQ(call, "Read");
    EXPECT_GE(since, before);
    EXPECT_LE(since, Heartbeat::Clock::now());
  }
  EXPECT_FALSE(heartbeat.Busy(call, since));
}

TEST(RunnerWatchdog, StopsFeedingWhileAPortThreadIsStuckAndResumesWhenItReturns) {
  auto line = std::make_shared<FakeDuplexLine>("/dev/ttyFAKE");
  HangingDevice device;
  PortWorker worker(line, PortTiming{10, 50});
  // A failed assertion must not leave the port thread hanging in its join.
  struct ReleaseOnExit {
    HangingDevice& device;
    ~ReleaseOnExit() { device.Release(); }
  };
  device.AttachLine(worker.DeviceLine());
  worker.AddDevice(&device);

  std::atomic<int> feeds{0};
  // The feeds counted when the watchdog says it stops feeding: every feed it
  // decided on before that has been made by then, on its own thread.
  std::atomic<int> starved{-1};
  qelhost::SetLogSink([&](const std::string& line) {
    if (line.find("watchdog: not fed any more") != std::string::npos) starved = feeds.load();
  });
  struct ResetSink {
    ~ResetSink() { qelhost::SetLogSink({}); }
  } reset_sink;
  // The bound is far above any call of these rounds, even on a loaded machine.
  Watchdog watchdog({{"port " + worker.Name(), &worker.heartbeat()}}, 10ms, 2s, [&] { feeds.fetch_add(1); });
  worker.Start();
  watchdog.Start();

  // Rounds come and go, each call far shorter than the bound: fed.
  ASSERT_TRUE(WaitFor([&] { return feeds.load() >= 5 && device.rounds() >= 3; }, 60000));
  EXPECT_EQ(watchdog.Stuck(), "");

  device.Hang();
  ReleaseOnExit release{device};
  ASSERT_TRUE(WaitFor([&] { return starved.load() >= 0; }, 60000));
  const std::string stuck = watchdog.Stuck();
  EXPECT_NE(stuck.find("port /dev/ttyFAKE has been inside RefreshStatus for "), std::string::npos) << stuck;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feeds.load(), starved.load());

  device.Release();
  ASSERT_TRUE(WaitFor([&] { return feeds.load() >= starved.load() + 3; }, 60000));
  EXPECT_EQ(watchdog.Stuck(), "");
  watchdog.Stop();
  worker.Stop();
}

TEST(RunnerWatchdog, ThreadsBetweenCallsOrWithoutAnyCallKeepItFed) {
  Heartbeat idle, busy;
  std::atomic<int> feeds{0};
  Watchdog watchdog({{"idle", &idle}, {"busy", &busy}}, 5ms, 10s, [&] { feeds.fetch_add(1); });
  HeartbeatScope call(busy, "Read");  // busy, but far below the bound
  watchdog.Start();
  EXPECT_TRUE(WaitFor([&] { return feeds.load() >= 3; }, 10000));
  watchdog.Stop();
  // Stopped means stopped: no feed after Stop returns.
  const int fed = feeds.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(feeds.load(), fed);
}

}  // namespace
