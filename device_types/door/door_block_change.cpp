/*
 * Tells door blocks that differ only in their time stamp from real changes, and wraps that test as
 * a predicate for chosen keys.
 */
#include "device_types/door/door_block_change.h"

#include <cstddef>

#include "door/door_tavo_data.h"

namespace qelhost {

bool DoorBlockChanged(const std::string& before, const std::string& after) {
  constexpr std::size_t kSize = sizeof(DoorTavo_Data_t);
  constexpr std::size_t kTime = offsetof(DoorTavo_Data_t, time);
  if (before.size() != kSize || after.size() != kSize) return before != after;
  // Only the bytes ahead of the time field are compared; a field placed after it would change
  // unnoticed.
  return before.compare(0, kTime, after, 0, kTime) != 0;
}

FileCache::ChangeTest DoorBlockChangeTest(std::set<std::string> door_keys) {
  return [keys = std::move(door_keys)](const std::string& key, const std::string& before, const std::string& after) {
    return keys.count(key) == 0 ? before != after : DoorBlockChanged(before, after);
  };
}

}  // namespace qelhost
