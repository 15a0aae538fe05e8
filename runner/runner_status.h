#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "cards/card_ledger.h"
#include "device_types/link_health.h"
#include "host/clock_trust.h"
#include "host/pcap_capture.h"
#include "remote/remote_status.h"
#include "uplink/uplink.h"

namespace qelhost {

// Where a device's block in the status comes from.
enum class BlockSource {
  kPublished,  // the block the device published last since the start
  kCache,      // nothing published yet: the block kept in the cache from before
  kNone,       // neither
};
// "published", "cache", "none"
const char* BlockSourceName(BlockSource source);

// A device's last block as its device type decodes it for the status.
struct BlockView {
  BlockSource source = BlockSource::kNone;
  int code = 0;  // the publication's code; kPublished only
  // The decoded block: an object of its fields ("block" the bytes in hex,
  // then what the type reads from them); null with no block.
  Json::Value fields;
};

// A capture file a device's port writes, with how it is doing.
struct CaptureStatus {
  std::string file;
  PcapCapture::Health health;
};

// One configured device as the runner sees it at one moment.
struct DeviceStatus {
  unsigned int data_id = 0;
  std::string type;
  std::string port;  // the port's device path
  bool port_open = false;
  Json::Value address;  // the bus address in its settings; null when they hold none
  int reply_timeout_ms = 0;
  LinkFigures link;
  BlockView block;
  // The device's own reports as it gave them, by name (its type's
  // RunReportSuffixes without the colon, as "store_health"); a report it
  // has not made is absent, a text that is not JSON is kept as a text.
  std::map<std::string, Json::Value> reports;
  // The report `name`; null when there is none.
  const Json::Value& Report(const std::string& name) const;
  std::vector<CaptureStatus> captures;
  // With an uplink: how many of this door's events wait for the broker.
  std::optional<std::int64_t> uplink_backlog;
  // A door whose type keeps card lists: its ledger's figures and last sync
  // run; none for other devices, or when the ledger cannot be read.
  std::optional<DoorCardSummary> cards;
};

// The runner's status at one moment (Runner::Status): every device in the
// configuration's order and, when one runs, the uplink's figures. Plain
// values: it is read after the devices lock is let go.
struct RunnerStatus {
  std::vector<DeviceStatus> devices;
  std::optional<uplink::UplinkFigures> uplink;
  std::optional<remote::RemoteStatus> commands;  // with the "commands" key
  ClockVerdict unit_clock;                       // what the runner makes of its own clock
};

// The control socket's answer to "status" (and `ctl status --json`):
//   {"ok": true, "devices": [{"data_id", "type", "port", "port_open",
//    "address", "reply_timeout_ms", "source", "code", the block's fields,
//    "link" (see LinkJson), "store_health", "clock_health", "captures",
//    "uplink", "cards": {"pending", "last_sync_result", "last_sync_ended"}}],
//    "uplink": {...} (see UplinkJson),
//    "commands": {...} (see remote::RemoteStatusJson),
//    "unit_clock": {"trusted", "basis", "reason"} (host/clock_trust.h)}
// Keys a device has no value for are left out, as "code" without a
// publication.
Json::Value StatusJson(const RunnerStatus& status);

}  // namespace qelhost
