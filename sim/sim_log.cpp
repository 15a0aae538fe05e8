/*
 * Stamps messages with the seconds since start-up and writes them to stderr; Trace stays silent
 * until SetVerbose(true).
 */
#include "sim/sim_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

bool verbose = false;
const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

}  // namespace

void Log(const std::string& text) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "doortavo-sim [%9.3f] %s\n", seconds, text.c_str());
}

void Trace(const std::string& text) {
  if (verbose) Log(text);
}

void SetVerbose(bool on) { verbose = on; }

// Call it straight after the failure, since another library call may overwrite errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }
