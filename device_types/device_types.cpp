/*
 * Holds the single table of known device types, which both the lookup by name and the run-report
 * test walk; a cache change is judged by the type its key maps to, if any.
 */
#include "device_types/device_types.h"

#include "device_types/door/door_type.h"

namespace qelhost {

const std::vector<const DeviceType*>& DeviceTypes() {
  static const std::vector<const DeviceType*> types = {&DoorDeviceType()};
  return types;
}

const DeviceType* FindDeviceType(const std::string& name) {
  for (const DeviceType* type : DeviceTypes()) {
    if (name == type->Name()) return type;
  }
  return nullptr;
}

bool IsRunReportKey(const std::string& key) {
  for (const DeviceType* type : DeviceTypes()) {
    for (const std::string& suffix : type->RunReportSuffixes()) {
      // The length test must come first: for a key shorter than the suffix the subtraction would
      // wrap and compare would throw.
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

FileCache::ChangeTest CacheChangeTest(std::map<std::string, const DeviceType*> stamped) {
  return [stamped = std::move(stamped)](const std::string& key, const std::string& before, const std::string& after) {
    const auto found = stamped.find(key);
    return found == stamped.end() ? before != after : found->second->CacheChangeMatters(before, after);
  };
}

}  // namespace qelhost
