#pragma once

#include <array>
#include <boost/date_time/posix_time/ptime.hpp>

// The host's packed time, 7 bytes:
//   0-1  year, unsigned 16-bit, little-endian
//   2    month 1-12
//   3    day of the month 1-31
//   4    hour 0-23
//   5    minute 0-59
//   6    second 0-59
// Fractional seconds are dropped. A special value (not-a-date-time or an
// infinity) packs as seven zero bytes.
using ttime_t = std::array<unsigned char, 7>;

ttime_t get_ttime(boost::posix_time::ptime t);

// The inverse, for the host's own readers (status output, tests). Seven zero
// bytes, or any field out of range, give not-a-date-time.
boost::posix_time::ptime ttime_to_ptime(const ttime_t& packed);
