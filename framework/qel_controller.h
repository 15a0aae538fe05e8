#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "framework/cache.h"

class DigitalInputs;

// The monitoring unit that owns the devices: its cache, its digital and
// analogue inputs, the current data of every device and the log. Devices
// reach it through their weak `controller_`.
//
// Thread safety: devices on different port threads, the control socket and
// the host's supervision call it at once. Every operation after construction
// is safe from any thread: the inputs, publications, history and kept log
// lines sit behind one internal mutex, InfoLog formats on the caller's thread
// before it calls Log, and cache() hands out a cache that locks itself (a
// Cache given to the constructor must do the same). The virtual operations
// (Publish, SaveHistory, OnDeviceCall, Log) are called from those threads
// too, possibly while the calling device holds its own lock: an override must
// be thread-safe and must not call back into that device. Construction and
// destruction are the owner's alone; a device whose controller is gone finds
// its weak pointer empty and skips the call.
class QelController {
 public:
  struct Publication {
    std::uint32_t data_id = 0;
    int code = 0;
    std::vector<unsigned char> block;
  };

  explicit QelController(std::shared_ptr<Cache> cache = std::make_shared<MemoryCache>());
  virtual ~QelController();

  // Fills the "{}" placeholders with {fmt} in the caller's own code and hands
  // the finished line to Log. A plug-in thus reaches the host only through
  // the virtual Log: it needs no host symbol for logging, and compiled with
  // {fmt} header only, none of {fmt}'s either.
  template <typename... Args>
  void InfoLog(const char* format, const Args&... args) {
    std::string line;
    try {
      line = fmt::format(fmt::runtime(format), args...);
    } catch (const fmt::format_error& e) {
      // A malformed format must not take the device down with it.
      line = std::string(format) + " [format error: " + e.what() + "]";
    }
    Log(line);
  }

  Cache& cache() { return *cache_; }

  // Digital inputs by zero-based channel; a channel without input reads -1.
  // Every change is kept, with its time (now, or `at`), until each device
  // that reads the input has been given it: TakeDi hands a reader the next
  // change it has not seen, then the current value (see DigitalInputs).
  // ReadDi is the current value, for whoever only looks.
  void SetDi(int channel, int value);
  void SetDiAt(int channel, int value, boost::posix_time::ptime at);
  int ReadDi(int channel) const;
  int TakeDi(const void* reader, int channel, boost::posix_time::ptime& changed);
  bool DiChangesWaiting(const void* reader) const;
  void ForgetDiReader(const void* reader);
  void SetAi(int channel, float value);
  float ReadAi(int channel) const;  // 0 when absent
  void SetDo(int channel, char value);
  int ReadDo(int channel) const;  // -1 when absent

  // Called by a device's SendSP; keeps the latest block per data id.
  virtual void Publish(std::uint32_t data_id, int code, const unsigned char* block, unsigned int len);
  bool LastPublication(std::uint32_t data_id, Publication& out) const;
  std::vector<Publication> AllPublications() const;

  // Called by a device's SaveDeviceHistory; counts the saves per data id and
  // keeps the latest block.
  virtual void SaveHistory(std::uint32_t data_id, const unsigned char* block, unsigned int len);
  std::size_t HistoryCount(std::uint32_t data_id) const;
  bool LastHistory(std::uint32_t data_id, std::vector<unsigned char>& block) const;

  // Every framework service a device calls (base settings, publication,
  // reset, analogue and threshold checks, history) is announced here first,
  // as one line such as "SendSP 5001 13" or "CheckAOReport temp 21.5". The
  // unit's audit trail and the tests hook in by overriding it; the default
  // does nothing.
  virtual void OnDeviceCall(std::uint32_t data_id, const std::string& call);

  // Every formatted log line ends up here; the default keeps the most recent
  // ones (see RecentLogs) and writes them to standard error.
  virtual void Log(const std::string& line);
  std::vector<std::string> RecentLogs() const;

 protected:
  // Adds the line to the recent ones without writing it anywhere.
  void KeepLog(const std::string& line);

 private:
  static constexpr std::size_t kKeptLogLines = 1000;

  std::shared_ptr<Cache> cache_;
  mutable std::mutex mutex_;
  std::unique_ptr<DigitalInputs> di_;
  std::map<int, float> ai_;
  std::map<int, char> do_;
  std::map<std::uint32_t, Publication> publications_;
  std::map<std::uint32_t, std::size_t> history_counts_;
  std::map<std::uint32_t, std::vector<unsigned char>> last_history_;
  std::deque<std::string> logs_;
};
