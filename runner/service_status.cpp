#include "runner/service_status.h"

#include <cstdlib>
#include <vector>

#include "device_types/door/event_reader.h"
#include "runner/event_db.h"
#include "runner/systemd_notify.h"

namespace qelhost {

std::string ServiceStatusText(const Json::Value& status, const std::string& database) {
  int online = 0, stale = 0, offline = 0;
  for (const Json::Value& device : status["devices"]) {
    const std::string state = device["link"]["state"].asString();
    (state == "online" ? online : state == "offline" ? offline : stale) += 1;
  }
  std::string text = "doors: " + std::to_string(online) + " online, " + std::to_string(stale) + " stale, " +
                     std::to_string(offline) + " offline; ";
  EventFilter newest;
  newest.limit = 1;  // by id: the one saved last
  std::vector<EventRow> rows;
  try {
    rows = QueryEvents(database, newest);
  } catch (const std::exception&) {
    // No database yet, or it cannot be read now: no event to show.
  }
  if (rows.empty()) return text + "no event stored";
  const EventRow& e = rows.back();
  text += "last event " + (e.time_null ? std::string("(no time)") : e.EventTime) + " door " +
          std::to_string(e.data_id) + " " + e.Reason;
  if (!e.CardNo.empty()) text += " card " + e.CardNo;
  return text;
}

void ServiceStatus::Update(const Runner& runner, bool force) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && sent_ && now - last_ < every_) return;
  sent_ = true;
  last_ = now;
  const std::string line =
      "STATUS=" + ServiceStatusText(runner.Status(), runner.config().data_dir + "/" + kEventDatabase);
  NotifyServiceManager(line.c_str());
}

}  // namespace qelhost
