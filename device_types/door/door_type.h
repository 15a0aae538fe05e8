#pragma once

#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "device_types/device_type.h"
#include "door/door_constants.h"

namespace qelhost {

// The doortavo device type as the host knows it; found by its name through
// FindDeviceType.
const DeviceType& DoorDeviceType();

// What DoorDeviceType() answers with, one function each.

// The configuration's "type" of a door device.
inline constexpr const char* kDoorType = door_constants::kDeviceType;

// The controller's bus address in a door's settings; null when the settings
// hold no integer there.
Json::Value DoorAddress(const Json::Value& settings);
// Door settings with the bus address `address` and the door contact on
// digital input `di_id` (counted from 1).
Json::Value DoorSettings(int address, int di_id);

// The cache keys under which the door with `data_id` keeps its block and its
// door contact; both are stamped anew at every round.
std::set<std::string> DoorCacheKeys(unsigned int data_id);

// The 13-byte door block: data id (LE), door state, poll state, packed
// time. Other sizes are shown as bytes only.
Json::Value DecodeDoorBlock(const std::vector<unsigned char>& block);

}  // namespace qelhost
