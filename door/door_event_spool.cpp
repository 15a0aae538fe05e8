/*
 * Keeps door events on disk as one checksummed text line each and reads them back. EntryLine and
 * ParseLine are the two halves of that format and have to change together. Append and Rewrite
 * write their lines through WriteSynced, then sync the folder where a file name was added or
 * replaced; Read runs ParseLine over the complete lines and counts what it rejects. The object
 * holds nothing but the path, so no file stays open between calls.
 */
#include "door/door_event_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>

#include "store/time_text.h"

namespace {

constexpr mode_t kFileMode = 0640;
constexpr std::size_t kChecksumDigits = 16;

// The bytes are taken as unsigned char because a negative char would sign-extend and flip the
// upper bits of the hash. The multiplication is meant to wrap modulo 2^64.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Hex(std::uint64_t value) {
  char text[kChecksumDigits + 1];
  // Zero padding fixes the width: 0xab becomes fourteen zeros and "ab", so ParseLine can expect
  // the space at index 16.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads errno, so it has to run before a close or unlink can overwrite it.
std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name in a folder lasts a crash only once the folder is synced.
bool SyncFolder(const std::string& path, std::string& error) {
  const int fd = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = Failure("cannot open the folder of", path);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) error = Failure("cannot sync the folder of", path);
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, or the loop could spin without progress. A short
    // write only moves `done` on.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` to `path` (appending or from empty) and syncs it.
bool WriteSynced(const std::string& path, const std::string& text, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kFileMode);
  if (fd < 0) {
    error = Failure("cannot open", path);
    return false;
  }
  // The mode the file was made with went through the umask.
  bool ok = ::fchmod(fd, kFileMode) == 0;
  if (!ok) error = Failure("cannot set the mode of", path);
  if (ok && !WriteAll(fd, text)) {
    ok = false;
    error = Failure("cannot write", path);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = Failure("cannot sync", path);
  }
  ::close(fd);
  return ok;
}

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', start);
    // Empty fields are kept: "a\t\tb" gives three, and a trailing tab gives an empty last one, so
    // an event without a Reason still has six.
    fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

template <typename Int>
bool ToInteger(const std::string& text, Int& value) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    // stoll stops at the first character that is no digit: "12x" uses 2 of 3 characters and is
    // refused. Empty or out-of-range text throws instead.
    if (used != text.size()) return false;
    value = static_cast<Int>(v);
    // Catches a number too wide for the field: 300 cast to 8 bits becomes 44, which no longer
    // equals 300.
    return static_cast<long long>(value) == v;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string DoorEventSpool::EntryLine(const hxwpa31_event& event) {
  // An event without a time gets an empty field, which ParseLine turns back into nullopt.
  const std::optional<std::string> time = store::time_to_text(event.EventTime);
  const std::string fields = std::to_string(event.data_id) + "\t" + time.value_or("") + "\t" +
                             std::to_string(event.ReaderChannel) + "\t" + std::to_string(event.EventType) + "\t" +
                             event.CardNo + "\t" + event.Reason;
  return Hex(Fnv1a(fields)) + " " + fields + "\n";
}

bool DoorEventSpool::ParseLine(const std::string& line, hxwpa31_event& event) {
  if (line.size() < kChecksumDigits + 1 || line[kChecksumDigits] != ' ') return false;
  const std::string fields = line.substr(kChecksumDigits + 1);
  if (line.compare(0, kChecksumDigits, Hex(Fnv1a(fields))) != 0) return false;
  const std::vector<std::string> f = Fields(fields);
  if (f.size() != 6) return false;
  hxwpa31_event e;
  if (!ToInteger(f[0], e.data_id) || !ToInteger(f[2], e.ReaderChannel) || !ToInteger(f[3], e.EventType)) return false;
  try {
    e.EventTime = store::time_from_text(f[1].empty() ? std::nullopt : std::optional<std::string>(f[1]));
  } catch (const std::exception&) {
    return false;
  }
  e.CardNo = f[4];
  e.Reason = f[5];
  // Assigned only after every field has parsed, so a rejected line leaves the caller's event
  // untouched.
  event = std::move(e);
  return true;
}

DoorEventSpool::ReadBack DoorEventSpool::Read() const {
  ReadBack back;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // An absent file is the normal empty spool and sets no error.
    if (errno != ENOENT) back.error = Failure("cannot read", path_);
    return back;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    hxwpa31_event event;
    // A line without its newline is the append a crash cut short.
    if (end != std::string::npos && ParseLine(all.substr(start, end - start), event)) {
      back.events.push_back(std::move(event));
    } else {
      ++back.damaged;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return back;
}

bool DoorEventSpool::Append(const hxwpa31_event& event, std::string& error) {
  // Checked before the write, because O_CREAT makes the file and the answer would be lost.
  const bool made = ::access(path_.c_str(), F_OK) != 0;
  if (!WriteSynced(path_, EntryLine(event), O_APPEND, error)) return false;
  return !made || SyncFolder(path_, error);
}

bool DoorEventSpool::Rewrite(const std::deque<hxwpa31_event>& events, std::string& error) {
  if (events.empty()) return Clear(error);
  std::string text;
  for (const hxwpa31_event& event : events) text += EntryLine(event);
  const std::string temporary = path_ + ".new";
  // The new content is synced under its temporary name before the rename, so a crash leaves either
  // the old file or the complete new one under path_.
  if (!WriteSynced(temporary, text, O_TRUNC, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    error = Failure("cannot rename into", path_);
    ::unlink(temporary.c_str());
    return false;
  }
  return SyncFolder(path_, error);
}

bool DoorEventSpool::Clear(std::string& error) {
  if (::unlink(path_.c_str()) != 0) {
    // Already gone is what the caller wanted, so a repeated Clear succeeds.
    if (errno == ENOENT) return true;
    error = Failure("cannot remove", path_);
    return false;
  }
  return SyncFolder(path_, error);
}
