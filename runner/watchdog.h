#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/worker_thread.h"
#include "runner/heartbeat.h"

namespace qelhost {

struct WatchedThread {
  std::string name;  // for messages, e.g. "port /dev/ttyUSB0"
  const Heartbeat* heartbeat = nullptr;
};

// Feeds a service manager's watchdog while the watched threads make
// progress: every `feed_every` it calls `feed` unless one of them has been
// inside a single call for longer than `bound`. A port thread stuck in a
// driver call or a device that never returns thus gets the process
// restarted, while a port that merely waits for replies does not.
class Watchdog {
 public:
  Watchdog(std::vector<WatchedThread> threads, std::chrono::milliseconds feed_every, std::chrono::milliseconds bound,
           std::function<void()> feed);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Start();
  void Stop();

  // The first thread stuck beyond the bound, e.g. "port /dev/ttyUSB0 has
  // been inside Read for 31 s"; empty when there is none.
  std::string Stuck() const;

 private:
  void Loop();

  const std::vector<WatchedThread> threads_;
  const std::chrono::milliseconds feed_every_;
  const std::chrono::milliseconds bound_;
  const std::function<void()> feed_;
  WorkerThread thread_;
};

}  // namespace qelhost
