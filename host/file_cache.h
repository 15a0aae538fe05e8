#pragma once

#include <map>
#include <mutex>
#include <string>

#include "host/cache.h"

// A cache kept in one file, so that a restarted host gives every device its
// last block back. Every Put rewrites the whole file atomically: the new
// contents go to a temporary file beside it, are flushed to the disk, and
// replace the old file by rename, so a crash leaves either the old or the new
// file, never a torn one.
//
// File format: one entry per line, "<hex key> <hex value>\n"; hex keeps keys
// and binary values free of separators.
class FileCache : public Cache {
 public:
  // Loads `path` when it exists. A file that cannot be parsed is set aside
  // as "<path>.bad" and the cache starts empty; `load_error` says why.
  explicit FileCache(std::string path);

  bool Get(const std::string& key, std::string& value) const override;
  // The value is kept in memory even when the file cannot be written; a
  // failing write is reported once on standard error (and its recovery once),
  // not on every round. Putting the value a key already holds writes nothing.
  void Put(const std::string& key, const std::string& value) override;

  const std::string& path() const { return path_; }
  const std::string& load_error() const { return load_error_; }
  // Empty while the file is up to date.
  std::string write_error() const;

 private:
  // Throws std::runtime_error naming the failed step.
  void WriteLocked() const;

  const std::string path_;
  std::string load_error_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::string write_error_;
};
