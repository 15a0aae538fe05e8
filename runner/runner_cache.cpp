#include "runner/runner_cache.h"

#include "host/file_cache.h"

namespace qelhost {

RunnerCache::RunnerCache(std::shared_ptr<FileCache> file) : file_(std::move(file)) {}

bool RunnerCache::KeptInMemory(const std::string& key) {
  // Reports on this run (store health, clock health), not state to restore.
  for (const std::string suffix : {":store_health", ":clock_health"}) {
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

bool RunnerCache::Get(const std::string& key, std::string& value) const {
  return KeptInMemory(key) ? memory_.Get(key, value) : file_->Get(key, value);
}

void RunnerCache::Put(const std::string& key, const std::string& value) {
  if (KeptInMemory(key)) {
    memory_.Put(key, value);
  } else {
    file_->Put(key, value);
  }
}

}  // namespace qelhost
