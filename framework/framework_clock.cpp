#include "framework/framework_clock.h"

#include <atomic>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace framework_clock {
namespace {

// Constant-initialised, so a supplier running in another file's static
// initialisation finds it ready whatever the order.
std::atomic<Source> supplied{nullptr};

}  // namespace

boost::posix_time::ptime NowMicro() {
  const Source source = supplied.load(std::memory_order_acquire);
  return source != nullptr ? source() : boost::posix_time::microsec_clock::local_time();
}

void Supply(Source source) { supplied.store(source, std::memory_order_release); }

}  // namespace framework_clock
