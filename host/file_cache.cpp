#include "host/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "host/private_file.h"

namespace {

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileCache::FileCache(std::string path, std::chrono::milliseconds write_interval, ChangeTest significant)
    : path_(std::move(path)), write_interval_(write_interval), significant_(std::move(significant)) {
  Load();
  if (write_interval_.count() > 0) writer_.Start([this] { WriterLoop(); });
}

FileCache::~FileCache() {
  writer_.Stop();
  Flush();
}

void FileCache::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // no file yet: an empty cache
  std::map<std::string, std::string> loaded;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    std::string key, value;
    if (blank == std::string::npos || !FromHex(line.substr(0, blank), key) || !FromHex(line.substr(blank + 1), value)) {
      load_error_ = "line " + std::to_string(number) + " is not an entry";
      break;
    }
    loaded[key] = value;
  }
  if (load_error_.empty()) {
    values_ = std::move(loaded);
    return;
  }
  // Only a file that was written by something else can get here (writes are
  // atomic): keep it for inspection rather than overwrite it at the next Put.
  std::string aside = path_ + ".bad";
  std::rename(path_.c_str(), aside.c_str());
  std::clog << "cache " << path_ << ": " << load_error_ << "; set aside as " << aside << ", starting empty"
            << std::endl;
}

bool FileCache::Get(const std::string& key, std::string& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

void FileCache::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it != values_.end() && it->second == value && write_error_.empty()) return;
  const bool urgent = it == values_.end() || (significant_ && significant_(key, it->second, value));
  values_[key] = value;
  dirty_ = true;
  if (write_interval_.count() > 0) {
    if (urgent) urgent_ = true;
    wake_.notify_all();
    return;
  }
  WriteAndReportLocked();
}

void FileCache::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dirty_) WriteAndReportLocked();
}

int FileCache::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

void FileCache::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted from the start too: the first round after a restart changes
  // every time stamp, which is no reason to write at once.
  auto last_write = std::chrono::steady_clock::now();
  // A stop leaves at once: the destructor writes what is pending.
  while (writer_.Wait(lock, [this] { return dirty_; })) {
    // Changes of time stamps only wait for the interval, so the file is
    // written at most once per interval however often devices publish.
    if (!writer_.WaitUntil(lock, last_write + write_interval_, [this] { return urgent_; })) break;
    WriteAndReportLocked();
    last_write = std::chrono::steady_clock::now();
  }
}

void FileCache::WriteAndReportLocked() {
  // A failed write is tried again after the interval, not in a loop.
  urgent_ = false;
  try {
    WriteLocked();
    ++writes_;
    dirty_ = false;
    if (!write_error_.empty()) std::clog << "cache " << path_ << ": written again" << std::endl;
    write_error_.clear();
  } catch (const std::exception& e) {
    if (write_error_.empty()) std::clog << "cache " << path_ << ": " << e.what() << std::endl;
    write_error_ = e.what();
  }
}

std::string FileCache::write_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_error_;
}

void FileCache::WriteLocked() const {
  std::string text;
  for (const auto& entry : values_) text += ToHex(entry.first) + ' ' + ToHex(entry.second) + '\n';

  const std::string temp = path_ + ".tmp";
  // Made anew each time so that it takes the private mode, which the
  // rename then carries over to the cache file.
  ::unlink(temp.c_str());
  int fd = OpenPrivateFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw std::runtime_error(Failure("cannot create", temp));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = Failure("cannot write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string error = Failure("cannot flush", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
  ::close(fd);
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    std::string error = Failure("cannot replace", path_);
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
  // The rename itself must reach the disk too, or a crash could bring back
  // the old file.
  int dir = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}
