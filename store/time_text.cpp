/*
 * Turns Boost time points into the store's text and back; a missing text stands for
 * not-a-date-time both ways.
 */
#include "store/time_text.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "store/exceptions.h"

namespace store {

std::optional<std::string> time_to_text(const boost::posix_time::ptime& t) {
  if (t.is_not_a_date_time()) return std::nullopt;
  // not-a-date-time counts as special too, so it has to be dealt with first; only the infinities
  // get here.
  if (t.is_special()) throw special_value();
  const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
  const boost::posix_time::time_duration day = t.time_of_day();
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year),
                        static_cast<int>(ymd.month), static_cast<int>(ymd.day), static_cast<int>(day.hours()),
                        static_cast<int>(day.minutes()), static_cast<int>(day.seconds()));
  const long long fraction = day.fractional_seconds();
  if (fraction != 0) {
    // Always microseconds, whatever Boost's tick resolution.
    const long long micros = fraction * 1000000 / boost::posix_time::time_duration::ticks_per_second();
    // Six padded digits keep the place value: a quarter second prints as .250000 and 5
    // microseconds as .000005, which .5 would misstate.
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", micros);
  }
  return std::string(text, n);
}

boost::posix_time::ptime time_from_text(const std::optional<std::string>& text) {
  if (!text) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  return boost::posix_time::time_from_string(*text);
}

}  // namespace store
