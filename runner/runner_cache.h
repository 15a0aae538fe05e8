#pragma once

#include <memory>
#include <string>

#include "framework/cache.h"

class FileCache;

namespace qelhost {

// The cache the runner gives its devices. Blocks go to the cache file, so a
// restart restores them. A device's reports on this run only (its type's
// DeviceType::RunReportSuffixes: a door's store and clock health) stay in
// memory, so a restarted runner never shows an old store fault as current,
// and a health entry changing at every failed save costs no file write.
class RunnerCache : public Cache {
 public:
  explicit RunnerCache(std::shared_ptr<FileCache> file);

  static bool KeptInMemory(const std::string& key);

  bool Get(const std::string& key, std::string& value) const override;
  void Put(const std::string& key, const std::string& value) override;

 private:
  std::shared_ptr<FileCache> file_;
  MemoryCache memory_;
};

}  // namespace qelhost
