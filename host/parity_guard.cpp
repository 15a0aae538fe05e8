/*
 * Counts units whose bytes all failed until one verdict is fixed.
 */
#include "host/parity_guard.h"

ParityGuard::Verdict ParityGuard::Unit(std::size_t bytes, std::size_t failed) {
  // An empty unit is no evidence either way.
  if (decided_ || bytes == 0) return decided_ ? Verdict::kKeep : Verdict::kUndecided;
  if (failed < bytes) {
    decided_ = true;
    return Verdict::kKeep;
  }
  if (++all_failed_units_ < kUnitsJudged) return Verdict::kUndecided;
  decided_ = true;
  return Verdict::kTurnOff;
}
