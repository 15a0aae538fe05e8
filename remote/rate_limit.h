#pragma once

#include <chrono>
#include <map>
#include <string>

namespace remote {

// A token bucket: `per_minute` tokens a minute, holding at most as many (a
// burst of a minute's worth at once).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenBucket(int per_minute, Clock::time_point now = Clock::now());
  // Takes one token when there is one.
  bool Take(Clock::time_point now = Clock::now());
  // A new rate from now on; the tokens held so far are kept, up to the new most.
  void SetRate(int per_minute, Clock::time_point now = Clock::now());

 private:
  void Refill(Clock::time_point now);

  double per_minute_;
  double tokens_;
  Clock::time_point last_;
};

// The rates of a service: one bucket per configured client, and one shared
// by every refusal that cannot be tied to a configured client (an unknown
// name, a signature that does not verify, bytes that do not parse), so a
// flood of those costs a reply and an audit entry only up to that rate and
// is dropped unanswered beyond it. One thread at a time.
class RateLimits {
 public:
  static constexpr int kUnknownPerMinute = 60;

  // The clients' rates after a (re)configuration: a client's bucket is kept
  // across a reload that leaves it configured, so a reload gives no burst.
  void Configure(const std::map<std::string, int>& per_minute);
  // False when `client` (configured) is over its rate.
  bool TakeClient(const std::string& client, TokenBucket::Clock::time_point now = TokenBucket::Clock::now());
  // False when refusals that name no configured client are over their rate.
  bool TakeUnknown(TokenBucket::Clock::time_point now = TokenBucket::Clock::now());

 private:
  std::map<std::string, TokenBucket> clients_;
  TokenBucket unknown_{kUnknownPerMinute};
};

}  // namespace remote
