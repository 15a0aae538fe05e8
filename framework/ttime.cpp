/*
 * Converts between Boost times and the packed seven-byte form in whole seconds; an infinity comes
 * back as not-a-date-time.
 */
#include "framework/ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime_t get_ttime(boost::posix_time::ptime t) {
  ttime_t packed{};
  if (t.is_special()) return packed;
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration tod = t.time_of_day();
  const unsigned year = static_cast<unsigned>(d.year());
  // Low byte first: 2024 is 0x07E8 and packs as E8 07.
  packed[0] = static_cast<unsigned char>(year & 0xFF);
  packed[1] = static_cast<unsigned char>((year >> 8) & 0xFF);
  packed[2] = static_cast<unsigned char>(d.month());
  packed[3] = static_cast<unsigned char>(d.day());
  packed[4] = static_cast<unsigned char>(tod.hours());
  packed[5] = static_cast<unsigned char>(tod.minutes());
  packed[6] = static_cast<unsigned char>(tod.seconds());
  return packed;
}

boost::posix_time::ptime ttime_to_ptime(const ttime_t& packed) {
  const int year = packed[0] | (packed[1] << 8);
  const int month = packed[2], day = packed[3], hour = packed[4], minute = packed[5], second = packed[6];
  // The time fields are checked here because time_duration accepts an hour of 25 and would carry
  // it into the next day.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return boost::posix_time::not_a_date_time;
  }
  try {
    // The date constructor throws for days the month lacks, such as 31 April, and for years
    // outside Boost's range.
    return boost::posix_time::ptime(boost::gregorian::date(year, month, day),
                                    boost::posix_time::time_duration(hour, minute, second));
  } catch (const std::exception&) {
    return boost::posix_time::not_a_date_time;
  }
}
