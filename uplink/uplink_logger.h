#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace uplink {

using UplinkLog = std::function<void(const std::string& line)>;

// The uplink's log lines ("uplink: ..."), and its last connection or
// database fault for the figures. The same fault at every retry is logged
// once. Any thread.
class UplinkLogger {
 public:
  explicit UplinkLogger(UplinkLog log) : log_(log ? std::move(log) : [](const std::string&) {}) {}

  void Line(const std::string& text) const { log_("uplink: " + text); }
  void Fault(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_fault_ = text;
      if (text == logged_) return;
      logged_ = text;
    }
    Line(text);
  }
  // Empty: none yet.
  std::string last_fault() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_fault_;
  }

 private:
  const UplinkLog log_;
  mutable std::mutex mutex_;
  std::string last_fault_;
  std::string logged_;
};

}  // namespace uplink
