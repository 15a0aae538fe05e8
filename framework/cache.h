#pragma once

#include <map>
#include <mutex>
#include <string>

// Key-to-bytes store behind QelVDevice::SaveCache / GetCacheValue. Values are
// raw bytes held in std::string.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual bool Get(const std::string& key, std::string& value) const = 0;
  virtual void Put(const std::string& key, const std::string& value) = 0;
};

class MemoryCache : public Cache {
 public:
  bool Get(const std::string& key, std::string& value) const override;
  void Put(const std::string& key, const std::string& value) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};
