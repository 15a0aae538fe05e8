// Whether the unit's clock may set controllers and age events: the kernel's
// synchronisation first, an operator's word next, and otherwise what the
// stored events bound it to, in both directions.
#include "host/clock_trust.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/support/clock_pin.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const ptime kNow = time_from_string("2026-06-01 12:00:00");
boost::gregorian::days Days(long n) { return boost::gregorian::days(n); }

TEST(JudgeClock, TrustsWhatTheKernelOrTheOperatorVouchesForAndBoundsTheRestByStoredEvents) {
  struct Case {
    const char* name;
    ptime now;
    // Empty means the kernel's state is unknown, which differs from false: with nothing stored,
    // false changes the basis to "not synchronised", and with a failed bound it adds a clause to
    // the reason.
    std::optional<bool> synchronised;
    bool confirmed;
    // The two stamps bound opposite directions. The newest event of any origin limits how far
    // ahead the clock may be, while only the unit's own newest stamp limits how far behind. So a
    // controller's record 182 days ahead does not discredit a clock that is two hours past its own
    // last stamp.
    std::optional<ptime> newest, newest_own;
    bool trusted;
    const char* basis;
    const char* reason;
  };
  // One leap day, 29 February 2028, falls in between, so this is 1826 days, the number the reasons
  // below quote.
  const ptime five_years = kNow + boost::gregorian::days(5 * 365 + 1);
  // The forward limit lies between 30 days 23 hours, still trusted, and 31 days, refused.
  // Backwards, one hour is accepted and two days are not.
  const Case cases[] = {
      {"synchronised, whatever is stored", five_years, true, false, kNow, kNow, true, "synchronised", ""},
      {"confirmed by the operator", five_years, false, true, kNow, kNow, true, "confirmed", ""},
      {"nothing stored, no kernel state", five_years, std::nullopt, false, {}, {}, true, "nothing stored", ""},
      {"nothing stored, not synchronised", five_years, false, false, {}, {}, true, "not synchronised", ""},
      {"five years past the newest event", five_years, std::nullopt, false, kNow, kNow, false, "stored events",
       "the local time is 1826 days past the newest stored event"},
      {"the same, the kernel says unsynchronised",
       five_years,
       false,
       false,
       kNow,
       {},
       false,
       "stored events",
       "the local time is 1826 days past the newest stored event and it is not synchronised"},
      {"a quiet month", kNow + Days(30) + boost::posix_time::hours(23), std::nullopt, false, kNow, kNow, true,
       "stored events", ""},
      {"past a quiet month", kNow + Days(31), std::nullopt, false, kNow, kNow, false, "stored events",
       "the local time is 31 days past the newest stored event"},
      {"an hour back at the end of summer time", kNow - boost::posix_time::hours(1), std::nullopt, false, kNow, kNow,
       true, "stored events", ""},
      {"two days behind its own stamps", kNow - Days(2), std::nullopt, false, kNow, kNow, false, "stored events",
       "the local time is 2 days before the newest event the unit stamped itself"},
      {"a controller's records six months ahead", kNow, std::nullopt, false, kNow + Days(182),
       kNow - boost::posix_time::hours(2), true, "stored events", ""},
      {"no time to be read", ptime(), std::nullopt, false, kNow, kNow, false, "stored events",
       "the local time cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockEvidence evidence;
    evidence.now = c.now;
    evidence.synchronised = c.synchronised;
    evidence.confirmed = c.confirmed;
    evidence.stored.newest = c.newest;
    evidence.stored.newest_own = c.newest_own;
    const ClockVerdict verdict = JudgeClock(evidence);
    EXPECT_EQ(verdict.trusted, c.trusted);
    EXPECT_EQ(verdict.basis, c.basis);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(JudgeClock, TheCacheEntryIsWhatTheDeviceReads) {
  ClockVerdict verdict;
  verdict.trusted = false;
  verdict.reason = "the local time is 31 days past the newest stored event";
  // The basis is left out of the cached text, and the keys come out sorted, so the comparison can
  // be exact.
  EXPECT_EQ(verdict.CacheJson(),
            R"({"reason":"the local time is 31 days past the newest stored event","trusted":false})");
}

// The watch over time: each changed verdict once, in order; a database
// that cannot be read bounds nothing; the operator's word takes at the next
// judgement; a pinned clock has no kernel state.
TEST(ClockTrust, ReportsEachChangeOnceAndTakesTheOperatorsWord) {
  ptime now = kNow + boost::gregorian::days(5 * 365);
  // The pin is given the address of now, so assigning to now further down moves the pinned clock
  // without a new pin.
  ClockPin pin(&now);
  EXPECT_EQ(KernelSynchronised(), std::nullopt);
  bool readable = true;
  std::vector<ClockVerdict> changes;
  ClockTrust trust(
      [&] {
        // The reader's exception must not leave Refresh: it is judged as if nothing were stored.
        if (!readable) throw std::runtime_error("no such table");
        StoredTimes times;
        times.newest = kNow;
        return times;
      },
      [&](const ClockVerdict& v) { changes.push_back(v); });
  EXPECT_TRUE(trust.Current().trusted);  // nothing judged yet
  EXPECT_FALSE(trust.Refresh().trusted);
  // The same verdict a second time adds no entry to changes, which is why the count below is still
  // one.
  EXPECT_FALSE(trust.Refresh().trusted);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(trust.Current().trusted);

  trust.SetConfirmed(true);
  EXPECT_TRUE(trust.Refresh().trusted);
  trust.SetConfirmed(false);
  readable = false;
  // The clock is still 1825 days past the stored event and no longer confirmed, so it is trusted
  // here only because the reader throws.
  EXPECT_TRUE(trust.Refresh().trusted);
  readable = true;
  // One hour past the stored event is within the limit, so the bound now passes on its own merit.
  now = kNow + boost::posix_time::hours(1);
  EXPECT_TRUE(trust.Refresh().trusted);
  // The four are the refusal, then "confirmed", "nothing stored" and "stored events". The last
  // three are all trusted, so a new basis alone counts as a change.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[1].basis, "confirmed");
  EXPECT_EQ(changes[2].basis, "nothing stored");
  EXPECT_EQ(changes[3].basis, "stored events");
}

}  // namespace
