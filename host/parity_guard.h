#pragma once

#include <cstddef>

// Decides whether checking the parity of received bytes suits a port whose
// controllers' reply parity is not known beforehand. Controllers that
// answer with another parity than the one the port checks (or with none)
// make every byte fail; a noisy line spoils some bytes of some replies. So
// when each of the first `kUnitsJudged` received units arrives with every
// byte failed, checking is wrong for this line and is to be turned off; one
// good byte in those units settles it the other way, for good.
class ParityGuard {
 public:
  static constexpr int kUnitsJudged = 8;

  enum class Verdict {
    kUndecided,  // keep checking, keep judging
    kKeep,       // checking suits the line; judging has ended
    kTurnOff,    // every byte of the first units failed: checking is wrong here
  };

  // One received unit: `bytes` characters of which `failed` failed the check.
  // Returns the verdict once it is reached (kTurnOff only once), kUndecided
  // before, and kKeep after any verdict.
  Verdict Unit(std::size_t bytes, std::size_t failed);

  bool Decided() const { return decided_; }

 private:
  int all_failed_units_ = 0;
  bool decided_ = false;
};
