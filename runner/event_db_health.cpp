#include "runner/event_db_health.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/transaction.h"

namespace qelhost {
namespace {

// A write that is never committed: the table name is the runner's own, so
// it cannot meet a table of the plug-ins.
constexpr char kProbe[] = "CREATE TABLE qelhost_write_probe(x)";

std::optional<std::string> CannotWrite(const std::string& path, const char* what) {
  if (::access(path.c_str(), W_OK) == 0) return std::nullopt;
  const int e = errno;
  // EACCES: mode bits (root passes them); EROFS: a read-only mount, also of
  // the one file; EPERM: the immutable flag.
  if (e != EACCES && e != EROFS && e != EPERM) return std::nullopt;
  return std::string(what) + " cannot be written: " + std::strerror(e);
}

}  // namespace

std::optional<std::string> EventDatabaseWriteProblem(const std::string& file) {
  std::string folder = std::filesystem::path(file).parent_path().string();
  if (folder.empty()) folder = ".";
  std::optional<std::string> low_space;
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) == 0) {
    if ((fs.f_flag & ST_RDONLY) != 0) return std::string("its file system is mounted read-only");
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < kEventDatabaseLowSpaceBytes) {
      low_space = "only " + std::to_string(free / 1024) + " KiB free on its file system";
    }
  }
  if (auto problem = CannotWrite(file, "the file")) return problem;
  // The rollback journal is made beside the file.
  if (auto problem = CannotWrite(folder, "its folder")) return problem;
  try {
    store::database db(file, SQLITE_OPEN_READWRITE);
    store::transaction t(db.begin());
    db.execute(kProbe);
    t.rollback();
  } catch (const store::exception& e) {
    return (low_space ? *low_space + "; " : std::string()) + "a test write failed: " + e.what();
  }
  return low_space;
}

}  // namespace qelhost
