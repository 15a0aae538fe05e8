/*
 * Builds the service manager's one-line status text and sends it at a limited rate. Update decides
 * whether a line is due, then takes a fresh runner status; ServiceStatusText tallies the link
 * states and appends the event text.
 */
#include "runner/service_status.h"

#include <cstdlib>
#include <vector>

#include "device_types/device_types.h"
#include "runner/event_db.h"
#include "runner/systemd_notify.h"

namespace qelhost {

namespace {

// The newest event any device type's devices stored, or "no event stored".
std::string LastEventText(const std::string& database) {
  for (const DeviceType* type : DeviceTypes()) {
    if (std::optional<std::string> text = type->LastEventText(database)) return *text;
  }
  return "no event stored";
}

}  // namespace

std::string ServiceStatusText(const RunnerStatus& status, const std::string& database) {
  int online = 0, stale = 0, offline = 0;
  for (const DeviceStatus& device : status.devices) {
    // A state other than kOnline or kOffline counts as stale, so the three figures add up to the
    // number of devices.
    const LinkState state = device.link.state;
    (state == LinkState::kOnline ? online : state == LinkState::kOffline ? offline : stale) += 1;
  }
  return "doors: " + std::to_string(online) + " online, " + std::to_string(stale) + " stale, " +
         std::to_string(offline) + " offline; " + LastEventText(database);
}

void ServiceStatus::Update(const Runner& runner, bool force) {
  // Without a notification socket the line has no reader, so neither the status nor the event
  // database is touched.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // sent_ marks the first call, as last_ holds no real send time until then. A forced send
  // restarts the interval too.
  if (!force && sent_ && now - last_ < every_) return;
  sent_ = true;
  last_ = now;
  const std::string line =
      "STATUS=" + ServiceStatusText(runner.Status(), runner.config().data_dir + "/" + kEventDatabase);
  NotifyServiceManager(line.c_str());
}

}  // namespace qelhost
