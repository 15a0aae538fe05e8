#pragma once

#include <chrono>
#include <string>

#include "runner/runner.h"
#include "runner/runner_status.h"

namespace qelhost {

// The one line `systemctl status` shows for the runner (sd_notify STATUS=):
// how many doors are online, stale and offline, and the newest stored door
// event, e.g. "doors: 2 online, 0 stale, 1 offline; last event 2026-12-18
// 16:40:00 door 17 正常打卡 card 1234567". `status` is Runner::Status(),
// `database` the event database file.
std::string ServiceStatusText(const RunnerStatus& status, const std::string& database);

// Sends STATUS= to the service manager at most once per `every` (at once
// the first time); nothing outside one.
class ServiceStatus {
 public:
  explicit ServiceStatus(std::chrono::seconds every) : every_(every) {}
  void Update(const Runner& runner, bool force = false);

 private:
  const std::chrono::seconds every_;
  std::chrono::steady_clock::time_point last_{};
  bool sent_ = false;
};

}  // namespace qelhost
