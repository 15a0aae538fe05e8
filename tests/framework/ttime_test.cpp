/*
 * Checks the seven-byte packed time against Boost's ptime in both directions: packing drops
 * fractions of a second, and unpacking returns not_a_date_time for fields that form no real time.
 * A separate test pins LocalClock through a replaceable time source, reads it in microseconds and
 * in whole seconds, then releases it. The source is set through a static call, so the test has to
 * release it before it ends.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/ttime.h"
#include "host/local_clock.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TEST(PackedTime, LayoutIsYearLittleEndianThenMonthDayHourMinuteSecond) {
  const struct {
    ptime t;
    // The year's low byte comes first: 2024 is 0x07E8, stored as E8 07.
    ttime_t packed;
  } cases[] = {
      {ptime(date(2024, 3, 5), time_duration(14, 7, 9)), {0xE8, 0x07, 3, 5, 14, 7, 9}},
      {ptime(date(1999, 12, 31), time_duration(23, 59, 59)), {0xCF, 0x07, 12, 31, 23, 59, 59}},
      {ptime(date(2000, 1, 1), time_duration(0, 0, 0)), {0xD0, 0x07, 1, 1, 0, 0, 0}},
      {ptime(date(2024, 2, 29), time_duration(12, 0, 0)), {0xE8, 0x07, 2, 29, 12, 0, 0}},
      // The fraction is dropped, never rounded up.
      {ptime(date(2024, 3, 5), time_duration(14, 7, 9) + boost::posix_time::microseconds(999999)),
       {0xE8, 0x07, 3, 5, 14, 7, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_ttime(c.t), c.packed) << c.t;
    // The expected value is rebuilt from whole seconds because packing loses the fraction:
    // 14:07:09.999999 comes back as 14:07:09.
    EXPECT_EQ(ttime_to_ptime(c.packed),
              ptime(c.t.date(), time_duration(c.t.time_of_day().hours(), c.t.time_of_day().minutes(),
                                              c.t.time_of_day().seconds())));
  }
}

TEST(PackedTime, SpecialValuesPackAsZeros) {
  // Packing does not keep which special value it was: these same zeros unpack to not_a_date_time,
  // infinities included.
  const ttime_t zeros{};
  EXPECT_EQ(get_ttime(ptime(boost::posix_time::not_a_date_time)), zeros);
  EXPECT_EQ(get_ttime(ptime(boost::posix_time::pos_infin)), zeros);
  EXPECT_EQ(get_ttime(ptime(boost::posix_time::neg_infin)), zeros);
}

TEST(PackedTime, UnpackingRefusesImpossibleFields) {
  const ttime_t cases[] = {
      {0, 0, 0, 0, 0, 0, 0},         // the special-value form
      {0xE8, 0x07, 13, 1, 0, 0, 0},  // month 13
      {0xE8, 0x07, 2, 30, 0, 0, 0},  // 30 February
      {0xE7, 0x07, 2, 29, 0, 0, 0},  // 29 February 2023
      {0xE8, 0x07, 3, 5, 24, 0, 0},  // hour 24
      {0xE8, 0x07, 3, 5, 0, 60, 0},  // minute 60
      {0xE8, 0x07, 3, 5, 0, 0, 60},  // second 60
      {0x00, 0x00, 3, 5, 0, 0, 0},   // year 0
  };
  for (const auto& packed : cases) EXPECT_TRUE(ttime_to_ptime(packed).is_not_a_date_time());
}

TEST(LocalClock, APinnedClockIsReadAtBothResolutionsAndReleased) {
  const ptime pinned(date(2024, 3, 5), time_duration(14, 7, 9) + boost::posix_time::microseconds(250000));
  LocalClock::Set([pinned] { return pinned; });
  EXPECT_EQ(LocalClock::NowMicro(), pinned);
  EXPECT_EQ(LocalClock::NowSecond(), ptime(date(2024, 3, 5), time_duration(14, 7, 9)));
  LocalClock::Set(nullptr);
  // This holds only where the machine's clock is past 5 March 2024, 14:07:09.25.
  EXPECT_GT(LocalClock::NowMicro(), pinned);
  EXPECT_EQ(LocalClock::NowSecond().time_of_day().fractional_seconds(), 0);
}

}  // namespace
