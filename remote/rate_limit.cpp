#include "remote/rate_limit.h"

#include <algorithm>

namespace remote {

TokenBucket::TokenBucket(int per_minute, Clock::time_point now)
    : per_minute_(per_minute), tokens_(per_minute), last_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  if (now <= last_) return;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - last_).count();
  tokens_ = std::min(per_minute_, tokens_ + minutes * per_minute_);
  last_ = now;
}

bool TokenBucket::Take(Clock::time_point now) {
  Refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void TokenBucket::SetRate(int per_minute, Clock::time_point now) {
  Refill(now);
  per_minute_ = per_minute;
  tokens_ = std::min(tokens_, per_minute_);
}

void RateLimits::Configure(const std::map<std::string, int>& per_minute) {
  std::map<std::string, TokenBucket> buckets;
  for (const auto& [client, rate] : per_minute) {
    auto old = clients_.find(client);
    if (old == clients_.end()) {
      buckets.emplace(client, TokenBucket(rate));
    } else {
      old->second.SetRate(rate);
      buckets.emplace(client, old->second);
    }
  }
  clients_ = std::move(buckets);
}

bool RateLimits::TakeClient(const std::string& client, TokenBucket::Clock::time_point now) {
  const auto bucket = clients_.find(client);
  return bucket != clients_.end() && bucket->second.Take(now);
}

bool RateLimits::TakeUnknown(TokenBucket::Clock::time_point now) { return unknown_.Take(now); }

}  // namespace remote
