// Received bytes as the kernel marks them with INPCK|PARMRK: FF 00 <byte>
// for a parity error, FF FF for a literal FF; and the guard that turns
// checking off on a line whose replies fail throughout.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/parity_decoder.h"
#include "host/parity_guard.h"
#include "tests/support/hex_text.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes `reads` one after the other through one decoder; returns the
// characters as "26 !06 FF" ('!' a byte that failed the check).
std::string DecodeAll(const std::vector<Bytes>& reads, ParityDecoder& decoder) {
  std::string out;
  for (const Bytes& raw : reads) {
    Bytes bytes(raw.size()), errors(raw.size());
    const std::size_t n = decoder.Decode(raw.data(), raw.size(), bytes.data(), errors.data());
    EXPECT_LE(n, raw.size());
    for (std::size_t i = 0; i < n; ++i) {
      char hex[5];
      std::snprintf(hex, sizeof hex, errors[i] ? "!%02X" : "%02X", bytes[i]);
      out += (out.empty() ? "" : " ") + std::string(hex);
    }
  }
  return out;
}

TEST(ParityDecoder, UndoesTheKernelsMarks) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    const char* expected;
  } cases[] = {
      {"plain bytes pass", {"26 26 06 06 00 03 00"}, "26 26 06 06 00 03 00"},
      {"a failed byte", {"26 FF 00 06 06"}, "26 !06 06"},
      {"a failed zero (or a break)", {"FF 00 00"}, "!00"},
      {"a literal FF", {"FA FF FF FA"}, "FA FF FA"},
      {"a failed FF", {"FF 00 FF"}, "!FF"},
      {"a record with its card byte failed", {"00 12 FF 00 D6 87 0E 07"}, "00 12 !D6 87 0E 07"},
      {"FF at the end of one read", {"26 FF", "FF 26"}, "26 FF 26"},
      {"FF 00 split from its byte", {"26 FF 00", "06 06"}, "26 !06 06"},
      {"FF split from 00", {"FF", "00 06"}, "!06"},
      {"a marker one byte a read", {"FF", "00", "41"}, "!41"},
      {"FF then an unmarked byte (never sent)", {"FF 41 42"}, "!41 42"},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> reads;
    for (const std::string& r : c.reads) reads.push_back(Hex(r));
    ParityDecoder decoder;
    EXPECT_EQ(DecodeAll(reads, decoder), c.expected) << c.name;
    EXPECT_FALSE(decoder.Pending()) << c.name;
  }
}

TEST(ParityDecoder, KeepsAnUnfinishedMarkerUntilResetOrTheNextRead) {
  ParityDecoder decoder;
  EXPECT_EQ(DecodeAll({Hex("26 FF")}, decoder), "26");
  EXPECT_TRUE(decoder.Pending());
  // A flush (Discard) forgets it: the next FF FF is one literal FF again.
  decoder.Reset();
  EXPECT_EQ(DecodeAll({Hex("00 FF FF")}, decoder), "00 FF");
}

TEST(ParityGuard, TurnsCheckingOffOnlyWhenTheFirstUnitsFailThroughout) {
  {
    ParityGuard guard;
    for (int i = 1; i < ParityGuard::kUnitsJudged; ++i) {
      EXPECT_EQ(guard.Unit(3, 3), ParityGuard::Verdict::kUndecided) << i;
    }
    EXPECT_EQ(guard.Unit(1, 1), ParityGuard::Verdict::kTurnOff);
    EXPECT_TRUE(guard.Decided());
    EXPECT_EQ(guard.Unit(1, 1), ParityGuard::Verdict::kKeep);  // said once
  }
  {
    // One good byte among the first units: a noisy line, checking stays.
    ParityGuard guard;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.Unit(6, 6), ParityGuard::Verdict::kUndecided);
    EXPECT_EQ(guard.Unit(6, 5), ParityGuard::Verdict::kKeep);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(guard.Unit(6, 6), ParityGuard::Verdict::kKeep);
  }
  {
    // Empty units say nothing.
    ParityGuard guard;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(guard.Unit(0, 0), ParityGuard::Verdict::kUndecided);
    EXPECT_FALSE(guard.Decided());
  }
}

}  // namespace
