#pragma once

#include <set>
#include <string>

#include "host/file_cache.h"

namespace qelhost {

// The cache's test of a change that must reach the file at once: for the
// keys in `door_keys`, where door devices keep their 13-byte block, a block
// that differs only in its time stamp (stamped anew at every round) may
// wait; a change of door or poll state may not. Any other key, or a value
// that is not a door block, counts every change.
FileCache::ChangeTest DoorBlockChangeTest(std::set<std::string> door_keys);

}  // namespace qelhost
