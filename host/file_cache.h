#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "framework/cache.h"
#include "host/worker_thread.h"

// A cache kept in one file, so that a restarted host gives every device its
// last block back. A write replaces the whole file atomically: the new
// contents go to a temporary file beside it, are flushed to the disk, and
// replace the old file by rename, so a crash leaves either the old or the new
// file, never a torn one.
//
// Devices publish (and so cache) a block with a fresh time at every round.
// Written at every Put, that is one synchronous fsync per door per poll on
// the port's thread, and as many flash writes on an embedded unit. With a
// write interval, Put only updates memory and the cache's own thread writes
// the file: at once for a change that matters (a new key, or one the
// caller's test calls significant, such as a door's state), and otherwise at
// most once per interval, so an idle unit writes once per interval and a
// crash loses at most that interval of time stamps, while a change of state
// is on its way to the disk as soon as it is made.
//
// File format: one entry per line, "<hex key> <hex value>\n"; hex keeps keys
// and binary values free of separators.
class FileCache : public Cache {
 public:
  // Whether changing `key` from `before` to `after` must reach the file
  // promptly. The cache keeps no layout of its own: what counts is the
  // caller's to say.
  using ChangeTest = std::function<bool(const std::string& key, const std::string& before, const std::string& after)>;

  // Loads `path` when it exists. A file that cannot be parsed is set aside
  // as "<path>.bad" and the cache starts empty; `load_error` says why.
  // `write_interval` zero: every Put writes the file before it returns.
  // Otherwise a change waits up to the interval (counted from the last
  // write, or from construction) unless the key is new or `significant`
  // says it matters; without `significant` no change of a known key does.
  explicit FileCache(std::string path, std::chrono::milliseconds write_interval = std::chrono::milliseconds(0),
                     ChangeTest significant = nullptr);
  // Writes what is still pending.
  ~FileCache() override;

  bool Get(const std::string& key, std::string& value) const override;
  // The value is kept in memory even when the file cannot be written; a
  // failing write is reported once on standard error (and its recovery once),
  // not on every round. Putting the value a key already holds writes nothing.
  void Put(const std::string& key, const std::string& value) override;

  const std::string& path() const { return path_; }
  const std::string& load_error() const { return load_error_; }
  // Empty while the last write succeeded.
  std::string write_error() const;
  // Writes pending changes now.
  void Flush();
  // How many times the file has been written since construction.
  int writes() const;

 private:
  // Throws std::runtime_error naming the failed step.
  void WriteLocked() const;
  // Writes the file and reports a failure (or the recovery from one) once.
  void WriteAndReportLocked();
  void WriterLoop();
  void Load();

  const std::string path_;
  std::string load_error_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::string write_error_;
  const std::chrono::milliseconds write_interval_;
  const ChangeTest significant_;
  bool dirty_ = false;
  // A pending change that must not wait for the interval.
  bool urgent_ = false;
  int writes_ = 0;
  // Put notifies it; the writer waits on it with mutex_.
  std::condition_variable wake_;
  // After mutex_ and wake_, which it shares.
  WorkerThread writer_{mutex_, wake_};
};
