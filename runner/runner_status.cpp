// The runner's status: one snapshot taken under the devices lock, and its
// JSON for the control socket.
#include "runner/runner_status.h"

#include <mutex>
#include <shared_mutex>

#include "device_types/device_types.h"
#include "host/file_cache.h"
#include "host/tracing_line.h"
#include "runner/capture_json.h"
#include "runner/json_text.h"
#include "runner/link_json.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "runner/uplink_status.h"

namespace qelhost {

// The switch has no default label, so a compiler can warn when a new enumerator is left out here.
// A value outside the enum falls through to "none" as well.
const char* BlockSourceName(BlockSource source) {
  switch (source) {
    case BlockSource::kPublished:
      return "published";
    case BlockSource::kCache:
      return "cache";
    case BlockSource::kNone:
      break;
  }
  return "none";
}

Json::Value StatusJson(const RunnerStatus& status) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  // Set even with no devices, so that "devices" is then an empty array. The reference stays good
  // while further keys are added, because a Json::Value object keeps its members in a map.
  Json::Value& list = reply["devices"] = Json::Value(Json::arrayValue);
  if (status.uplink) reply["uplink"] = UplinkJson(*status.uplink);
  if (status.commands) reply["commands"] = remote::RemoteStatusJson(*status.commands);
  Json::Value& clock = reply["unit_clock"] = Json::Value(Json::objectValue);
  clock["trusted"] = status.unit_clock.trusted;
  clock["basis"] = status.unit_clock.basis;
  clock["reason"] = status.unit_clock.reason;
  for (const DeviceStatus& device : status.devices) {
    // The decoded fields go in first, so a fixed key set further down replaces a decoded field of
    // the same name.
    Json::Value entry = device.block.fields.isObject() ? device.block.fields : Json::Value(Json::objectValue);
    // A cached block has no code of its own: its view still holds the initial 0, which would read
    // as a real code.
    if (device.block.source == BlockSource::kPublished) entry["code"] = device.block.code;
    if (device.block.source == BlockSource::kNone) entry["block"] = Json::Value();
    entry["source"] = BlockSourceName(device.block.source);
    for (const auto& report : device.reports) entry[report.first] = report.second;
    entry["data_id"] = device.data_id;
    entry["type"] = device.type;
    entry["port"] = device.port;
    entry["port_open"] = device.port_open;
    entry["address"] = device.address;
    entry["reply_timeout_ms"] = device.reply_timeout_ms;
    entry["link"] = LinkJson(device.link);
    // The first append turns the missing key into an array, so a device without captures gets no
    // "captures" key.
    for (const CaptureStatus& capture : device.captures) entry["captures"].append(CaptureJson(capture));
    if (status.uplink && device.uplink_backlog) {
      entry["uplink"] = DoorUplinkJson(*status.uplink, *device.uplink_backlog);
    }
    if (device.cards) {
      Json::Value& cards = entry["cards"] = Json::Value(Json::objectValue);
      cards["pending"] = static_cast<Json::UInt64>(device.cards->pending);
      cards["last_sync_result"] = device.cards->last_sync_result;
      cards["last_sync_ended"] = device.cards->last_sync_ended;
    }
    list.append(entry);
  }
  return reply;
}

// Returns a reference: to the entry in `reports`, good as long as that entry is, or to one shared
// null that lives until the program ends.
const Json::Value& DeviceStatus::Report(const std::string& name) const {
  static const Json::Value kNone;
  const auto found = reports.find(name);
  return found == reports.end() ? kNone : found->second;
}

// A publication wins over the cache, which is asked only when there is none. The cache key is the
// plain number: data_id 7 reads "7". Status calls this with the devices lock held; it takes none
// itself.
BlockView Runner::LastBlock(const DeviceType* type, unsigned int data_id) const {
  BlockView view;
  std::vector<unsigned char> block;
  QelController::Publication publication;
  std::string cached;
  if (controller_->LastPublication(data_id, publication)) {
    view.source = BlockSource::kPublished;
    view.code = publication.code;
    block = publication.block;
  } else if (cache_->Get(std::to_string(data_id), cached)) {
    view.source = BlockSource::kCache;
    block.assign(cached.begin(), cached.end());
  } else {
    return view;
  }
  if (type != nullptr) {
    view.fields = type->DecodeBlock(block);
  } else {
    // A type the host does not know shows its block as bytes only.
    view.fields = Json::Value(Json::objectValue);
    // An empty block gives an empty text without calling Hex, since data() of an empty vector may
    // be null.
    view.fields["block"] = block.empty() ? std::string() : TracingLine::Hex(block.data(), block.size());
  }
  return view;
}

// The suffix brings its own colon: data_id 7 with ":store_health" reads the key "7:store_health".
// Null means no report, and Status then leaves the name out.
Json::Value Runner::DeviceReport(unsigned int data_id, const char* suffix) const {
  std::string text;
  // Kept in memory by RunnerCache, so read through the controller's cache.
  if (!controller_->cache().Get(std::to_string(data_id) + suffix, text)) return Json::Value();
  // The device's own report, shown as it gave it; text that is not JSON is
  // shown as text rather than lost.
  Json::Value health;
  std::string error;
  return ParseJsonText(text, health, error) ? health : Json::Value(text);
}

// The shared lock is held to the end, so a reload, which takes it exclusively, cannot move devices
// or ports meanwhile. A caller must not hold the lock already: std::shared_mutex does not allow a
// thread to take it twice.
RunnerStatus Runner::Status() const {
  std::shared_lock<std::shared_mutex> lock(devices_mutex_);
  RunnerStatus status;
  if (uplink_) status.uplink = uplink_->Figures();
  status.commands = RemoteStatusNow();
  if (clock_trust_) status.unit_clock = clock_trust_->Current();
  for (const Device& device : devices_) {
    // Null for a type the host does not know: the device is still listed, with a null address and
    // no reports.
    const DeviceType* type = FindDeviceType(device.config.type);
    DeviceStatus entry;
    entry.data_id = device.config.data_id;
    entry.type = device.config.type;
    entry.port = device.port->Name();
    entry.port_open = device.port->PortOpen();
    entry.address = type != nullptr ? type->Address(device.config.settings) : Json::Value();
    entry.reply_timeout_ms = device.port->reply_timeout_ms();
    entry.link = device.port->Link(device.device.get());
    entry.block = LastBlock(type, device.config.data_id);
    if (type != nullptr) {
      for (const std::string& suffix : type->RunReportSuffixes()) {
        Json::Value value = DeviceReport(device.config.data_id, suffix.c_str());
        // Drops the colon, so ":store_health" is listed as "store_health". A suffix must not be
        // empty, or substr(1) throws.
        if (!value.isNull()) entry.reports[suffix.substr(1)] = std::move(value);
      }
    }
    // Captures are kept by port, so devices sharing a port each list the same files.
    const auto captures = port_captures_.find(device.port->Name());
    if (captures != port_captures_.end()) {
      for (const auto& capture : captures->second) entry.captures.push_back({capture->path(), capture->health()});
    }
    if (status.uplink) entry.uplink_backlog = DoorBacklog(*status.uplink, entry.data_id);
    status.devices.push_back(std::move(entry));
  }
  if (cards_) {
    try {
      for (DoorCardSummary& summary : cards_->Summary()) {
        for (DeviceStatus& entry : status.devices) {
          // Copied, not moved, since the loop goes on after a match. A summary whose data_id no
          // device has is dropped.
          if (entry.data_id == summary.data_id) entry.cards = summary;
        }
      }
    } catch (const std::exception& e) {
      // The status goes out without them: a busy or damaged ledger must
      // not take the doors' status with it.
      LogWarning("status: the card ledger cannot be read: {}", e.what());
    }
  }
  return status;
}

}  // namespace qelhost
