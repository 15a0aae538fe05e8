/*
 * Looks up and overwrites string values in a map under one mutex, copying each value before the
 * lock is released.
 */
#include "framework/cache.h"

bool MemoryCache::Get(const std::string& key, std::string& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

void MemoryCache::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}
