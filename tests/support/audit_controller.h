#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/qel_controller.h"

// A controller that remembers every framework service call its devices make,
// in order. With `echo` set it also writes each as "@<call>" to standard
// output, so a test that captures stdout sees the calls interleaved with the
// device's own trace lines.
class AuditController : public QelController {
 public:
  explicit AuditController(bool echo = false, std::shared_ptr<Cache> cache = std::make_shared<MemoryCache>())
      : QelController(std::move(cache)), echo_(echo) {}

  void OnDeviceCall(std::uint32_t /*data_id*/, const std::string& call) override {
    if (echo_) std::cout << "@" << call << std::endl;
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(call);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.clear();
  }

 private:
  const bool echo_;
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

// A memory cache that counts its reads, to show when a device consults it.
class CountingCache : public MemoryCache {
 public:
  bool Get(const std::string& key, std::string& value) const override {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    reads_.push_back(key);
    return MemoryCache::Get(key, value);
  }
  std::vector<std::string> Reads() const {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    return reads_;
  }

 private:
  mutable std::mutex reads_mutex_;
  mutable std::vector<std::string> reads_;
};
