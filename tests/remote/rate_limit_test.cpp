// The token buckets that bound each client and the senders that cannot be
// told apart, on a time the test moves.
#include <gtest/gtest.h>

#include "remote/rate_limit.h"

namespace rate_limit_test {

using remote::TokenBucket;
using std::chrono::seconds;

int Taken(TokenBucket& bucket, TokenBucket::Clock::time_point at, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += bucket.Take(at) ? 1 : 0;
  return taken;
}

TEST(TokenBucket, GivesABurstOfAMinutesWorthThenRefillsAtTheRate) {
  const auto t0 = TokenBucket::Clock::time_point() + seconds(1000);
  TokenBucket bucket(30, t0);
  EXPECT_EQ(Taken(bucket, t0, 100), 30);
  EXPECT_EQ(Taken(bucket, t0 + seconds(1), 5), 0);  // half a token
  EXPECT_EQ(Taken(bucket, t0 + seconds(2), 5), 1);  // 30 a minute: one every 2 s
  EXPECT_EQ(Taken(bucket, t0 + seconds(20), 20), 9);
  EXPECT_EQ(Taken(bucket, t0 + seconds(3600), 100), 30);  // never more than the burst
  EXPECT_EQ(Taken(bucket, t0 + seconds(3000), 5), 0);     // time going back gives nothing
}

TEST(TokenBucket, ANewRateKeepsWhatIsLeftUpToItsOwnBurst) {
  const auto t0 = TokenBucket::Clock::time_point() + seconds(1000);
  TokenBucket bucket(60, t0);
  EXPECT_EQ(Taken(bucket, t0, 50), 50);
  bucket.SetRate(6000, t0);  // a reload that raises the rate gives no burst now
  EXPECT_EQ(Taken(bucket, t0, 100), 10);
  TokenBucket full(60, t0);
  full.SetRate(5, t0);
  EXPECT_EQ(Taken(full, t0, 100), 5);
}

TEST(RateLimits, EachClientHasItsOwnBucketAndTheUnknownShareOne) {
  remote::RateLimits limits;
  limits.Configure({{"a", 2}, {"b", 1}});
  EXPECT_TRUE(limits.TakeClient("a"));
  EXPECT_TRUE(limits.TakeClient("a"));
  EXPECT_FALSE(limits.TakeClient("a"));
  EXPECT_TRUE(limits.TakeClient("b"));
  EXPECT_FALSE(limits.TakeClient("stranger"));
  limits.Configure({{"a", 2}});  // a reload keeps a's spent bucket and forgets b
  EXPECT_FALSE(limits.TakeClient("a"));
  EXPECT_FALSE(limits.TakeClient("b"));
  int unknown = 0;
  for (int i = 0; i < 100; ++i) unknown += limits.TakeUnknown() ? 1 : 0;
  EXPECT_EQ(unknown, remote::RateLimits::kUnknownPerMinute);
}

}  // namespace rate_limit_test
