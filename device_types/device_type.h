#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "device_types/card_requests.h"
#include "device_types/device_line.h"
#include "device_types/link_health.h"
#include "framework/serial_line.h"

namespace qelhost {

// Settings a device type refuses; the text names the file and the key.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the host knows of one device type beyond the plug-in interface: the
// plug-in makes and drives its devices, and this says how the host checks
// their settings, keeps their cache, shows them in the status and watches
// their traffic. One implementation per type, each in a folder of its own
// under device_types/, found by its name through FindDeviceType
// (device_types/device_types.h); nothing else on the host names a type.
//
// Stateless: one instance serves every device of its type, from any thread.
class DeviceType {
 public:
  virtual ~DeviceType() = default;

  // The configuration's "type", which is also its devices' DeviceType().
  virtual const char* Name() const = 0;

  // Refuses settings its device would silently read otherwise than the file
  // says. `where` names them ("site.json: ports[0].devices[0].settings"),
  // `digital_inputs` holds the unit's configured inputs (zero-based
  // channels). Throws SettingsError.
  virtual void CheckSettings(const Json::Value& settings, const std::string& where,
                             const std::set<int>& digital_inputs) const = 0;

  // Its device's bus address as its settings give it, for the status and for
  // telling two devices on one line apart; null when they give none.
  virtual Json::Value Address(const Json::Value& settings) const = 0;
  // Where in its settings Address finds it ("appSetting.doorId"), for
  // messages; empty when it has none.
  virtual std::string AddressKey() const = 0;

  // The cache keys under which its device `data_id` keeps what it stamps
  // anew at every round, and whether a new value there must reach the cache
  // file at once (false when only the time stamp moved). Any other key
  // counts every change.
  virtual std::set<std::string> CacheKeys(unsigned int data_id) const = 0;
  virtual bool CacheChangeMatters(const std::string& before, const std::string& after) const = 0;
  // The suffixes (after the data id) of the cache keys under which its device
  // reports on this run only: shown in the status, never restored by a new
  // start.
  virtual std::vector<std::string> RunReportSuffixes() const = 0;

  // Its published block for the status: "block" (the bytes in hex) and what
  // they mean.
  virtual Json::Value DecodeBlock(const std::vector<unsigned char>& block) const = 0;

  // Its device's own way onto its port's line `port`, counting in `health`
  // what it sees.
  virtual std::shared_ptr<DeviceLine> WrapLine(std::shared_ptr<SerialLine> port, LinkHealth* health) const = 0;

  // Its devices' events read back: the newest one they stored in the event
  // database at `database`, as one line for the service manager's status
  // ("last event 2026-12-18 16:40:00 door 17 正常打卡 card 1234567");
  // nothing when its devices store no events, none is stored yet or the file
  // cannot be read now.
  virtual std::optional<std::string> LastEventText(const std::string& database) const = 0;

  // What its controllers hold in their card lists and how its device is
  // asked to change them or open the door; null for a type whose
  // controllers keep no card list.
  virtual const CardRequests* Cards() const { return nullptr; }
};

}  // namespace qelhost
