/*
 * Reads the two newest EventTime texts through a short-lived EventReader and parses each on its
 * own, so one unusable text leaves the other bound standing.
 */
#include <exception>
#include <optional>
#include <string>

#include "device_types/door/event_reader.h"
#include "device_types/door/event_table.h"
#include "host/clock_trust.h"
#include "store/time_text.h"

namespace qelhost {
namespace {

// A time text that is not one bounds nothing.
std::optional<boost::posix_time::ptime> TimeOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    const boost::posix_time::ptime time = store::time_from_text(text);
    // Not-a-date-time and the infinities parse without an exception but cannot serve as a bound.
    if (time.is_special()) return std::nullopt;
    return time;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

StoredTimes StoredEventTimes(const std::string& file) {
  EventReader reader(file);
  const EventReader::NewestTimes newest = reader.Newest();
  StoredTimes times;
  times.newest = TimeOf(newest.any);
  times.newest_own = TimeOf(newest.own);
  return times;
}

}  // namespace qelhost
