/*
 * Gathers ownership and permission findings on the data folder, the runner's files in it and,
 * where it lies deeper inside, the control socket's folder. Every check runs whatever the earlier
 * ones found, so one call reports all problems; an empty list means none.
 */
#include "runner/data_dir_check.h"

#include <filesystem>

#include "host/private_file.h"
#include "runner/event_db.h"
#include "store/database_file.h"

namespace qelhost {

std::vector<std::string> DataDirTrustProblems(const std::string& data_dir, const std::string& control_socket) {
  std::vector<std::string> problems;
  const auto add = [&problems](const std::string& what, const std::string& problem) {
    if (!problem.empty())
      problems.push_back(what + " must be the runner's own and writable by no one else: " + problem);
  };
  // The folder may be reached through a link an operator chose; what lies
  // in it may not.
  add("data_dir", store::foreign_file(data_dir, kPrivateDirectoryMode, /*follow_link=*/true));
  const std::string database = data_dir + "/" + kEventDatabase;
  for (const std::string& file : {database, database + "-wal", database + "-shm", database + "-journal",
                                  data_dir + "/" + kCacheFile, data_dir + "/" + kUplinkAckFile}) {
    add("a file in data_dir", store::foreign_file(file, kPrivateFileMode));
  }
  if (!control_socket.empty()) {
    const std::filesystem::path folder = std::filesystem::path(control_socket).lexically_normal().parent_path();
    const std::filesystem::path inside = std::filesystem::path(data_dir).lexically_normal();
    const auto relative = folder.lexically_relative(inside);
    // A folder outside data_dir starts with "..", and "." is data_dir itself, checked above. With
    // data_dir /d, /d/run/c.sock gives "run" and is checked, /e/c.sock gives "../e" and is not.
    // The empty test must come first, as an empty path has no first element to read.
    if (!relative.empty() && relative != "." && *relative.begin() != "..") {
      add("the control socket's folder in data_dir", store::foreign_file(folder.string(), kPrivateDirectoryMode));
    }
  }
  return problems;
}

}  // namespace qelhost
