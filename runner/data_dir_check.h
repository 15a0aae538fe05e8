#pragma once

#include <string>
#include <vector>

namespace qelhost {

// The files the runner keeps in data_dir beside the event database
// (kEventDatabase, runner/event_db.h).
constexpr char kCacheFile[] = "qelhost.cache";
// The last event id the broker acknowledged.
constexpr char kUplinkAckFile[] = "uplink.acked";

// What in `data_dir` the runner must not trust, one text per finding:
// the folder, the event database with its journal and WAL side files, the
// cache, the uplink's acknowledgement file, and the control socket's
// folder when it lies inside data_dir, each where it exists, must belong
// to the user the process runs as and be writable by no one else (and a
// file there must not be a symbolic link). Whoever else can write the
// folder can put their own database in place of the runner's and read and
// edit every swipe saved into it. Each text names the path, what is wrong
// and the fix. `run` refuses to start on any, `check` reports each: both
// call this after the folder is known to be usable (DataDirProblem).
std::vector<std::string> DataDirTrustProblems(const std::string& data_dir, const std::string& control_socket);

}  // namespace qelhost
