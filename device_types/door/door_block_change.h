#pragma once

#include <set>
#include <string>

#include "host/file_cache.h"

namespace qelhost {

// Whether a new value under one of a door's cache keys (DoorCacheKeys) must
// reach the cache file at once: a 13-byte block that differs only in its
// time stamp (stamped anew at every round) may wait; a change of door or
// poll state may not. A value that is not a door block counts every change.
bool DoorBlockChanged(const std::string& before, const std::string& after);

// The cache's change test for the keys in `door_keys` alone: DoorBlockChanged
// there, every change counting under any other key.
FileCache::ChangeTest DoorBlockChangeTest(std::set<std::string> door_keys);

}  // namespace qelhost
