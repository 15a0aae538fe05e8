#pragma once

#include <map>
#include <string>
#include <vector>

#include "device_types/device_type.h"
#include "host/file_cache.h"

namespace qelhost {

// The device types the host knows, by name. A type a loaded plug-in makes
// but the host does not know still runs: its devices get a plain
// DeviceLine, and nothing is checked, decoded or kept apart for them.

// The type named `name`, or null when the host knows none by that name.
const DeviceType* FindDeviceType(const std::string& name);
// Every type the host knows.
const std::vector<const DeviceType*>& DeviceTypes();

// Whether `key` is one under which a device reports on this run only (see
// DeviceType::RunReportSuffixes), of any type.
bool IsRunReportKey(const std::string& key);

// The cache's change test for `stamped`, every key a device stamps anew at
// every round with the type of that device (DeviceType::CacheKeys): the
// type judges a change there; any other key counts every change.
FileCache::ChangeTest CacheChangeTest(std::map<std::string, const DeviceType*> stamped);

}  // namespace qelhost
