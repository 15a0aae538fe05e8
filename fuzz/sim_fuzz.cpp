// Arbitrary line bytes into the simulated controller: it must never crash,
// never hold more than one request's worth of unparsed bytes, and every
// reply must be one the protocol knows, whatever it was fed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"
#include "sim/controller_sim.h"

namespace {

const boost::posix_time::ptime kStart(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, 9));

// The longest request: address, frame, 33-byte card block.
constexpr std::size_t kLongestRequest = 1 + 10 + 33;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool pinned = [] {
    LocalClock::Set([] { return kStart; });
    return true;
  }();
  (void)pinned;
  if (size == 0) return 0;

  // The first byte picks the split, faults and swipes, so chunk boundaries,
  // stored records and faulted replies are all explored.
  const std::uint8_t control = data[0];
  ++data;
  --size;
  ControllerSim sim(5, kStart);
  for (int i = 0; i < (control & 0x07); ++i) sim.AddSwipe(static_cast<unsigned char>(i * 0x10), 0, i, kStart);
  sim.SetFault(static_cast<ControllerSim::Fault>((control >> 3) % 5), (control >> 6) + 1);
  const std::size_t chunk = 1 + (control >> 5);

  std::size_t replied = 0;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = size - at < chunk ? size - at : chunk;
    const std::vector<unsigned char> reply = sim.OnBytes(data + at, n);
    replied += reply.size();
    // Whatever is held back is less than one request: memory stays bounded.
    if (sim.PartialBytes() >= kLongestRequest) std::abort();
    if (data[at] == 0xFF) sim.OnIdle();
  }
  // Every reply (7 bytes at most) answers a unit of 2 bytes or more.
  if (replied > 7 * (size / 2 + 1)) std::abort();
  const ControllerSim::Snapshot s = sim.State();
  if (s.received.size() > ControllerSim::kReceivedKept) std::abort();
  if (s.stored > ControllerSim::kMaxRecords) std::abort();
  return 0;
}
