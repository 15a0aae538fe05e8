#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_types/card_requests.h"

// A device type's card requests as the sync and the ledger's callers see
// them, with texts a test can read back: "add <id> <number> <end date>",
// "delete <id>", the report request code 0. Reported values mean what the
// door's do: 1 acknowledged, 2 refused, anything else unknown.
class FakeCardRequests : public qelhost::CardRequests {
 public:
  static constexpr int kAddCode = 324;
  static constexpr int kDeleteCode = 326;

  std::vector<qelhost::CardFinding> Check(qelhost::CardEntry&, bool) const override { return {}; }
  qelhost::DeviceRequest Add(const qelhost::CardEntry& card) const override {
    return {kAddCode, "add " + std::to_string(card.id) + " " + card.number + " " + card.end_date};
  }
  qelhost::DeviceRequest Delete(std::int64_t card_id) const override {
    return {kDeleteCode, "delete " + std::to_string(card_id)};
  }
  qelhost::DeviceRequest OpenDoor() const override { return {320, "open"}; }
  qelhost::DeviceRequest Report() const override { return {0, "report"}; }
  qelhost::RequestOutcome Outcome(std::int32_t reported) const override {
    if (reported == 1) return qelhost::RequestOutcome::kAcknowledged;
    if (reported == 2) return qelhost::RequestOutcome::kRefused;
    return qelhost::RequestOutcome::kUnknown;
  }
  std::size_t AddRequestBytes() const override { return 44; }
  int AddRequestPausesMs() const override { return 0; }
};
