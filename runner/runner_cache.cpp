#include "runner/runner_cache.h"

#include "device_types/device_types.h"
#include "framework/unit_clock.h"
#include "host/file_cache.h"

namespace qelhost {

RunnerCache::RunnerCache(std::shared_ptr<FileCache> file) : file_(std::move(file)) {}

// Reports on this run (a door's store and clock health), not state to restore.
// So is the runner's verdict on its clock, judged anew at every start.
bool RunnerCache::KeptInMemory(const std::string& key) {
  return key == unit_clock::kUnitClockKey || IsRunReportKey(key);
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
