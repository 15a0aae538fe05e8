// --trace: every byte with its parity, every pause, every read and discard,
// in the order they happen on the line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/tracing_line.h"
#include "tests/support/fake_duplex_line.h"

namespace {

// Drives one call of each kind through the tracer and compares two records: the text handed to the
// callback and the transcript kept by the fake line underneath.
TEST(RunnerTrace, EveryLineEventIsReportedAndPassedOn) {
  auto inner = std::make_shared<FakeDuplexLine>("/dev/ttyUSB0");
  std::vector<std::string> lines;
  // The callback holds a reference to lines, so lines is declared first and outlives the tracer.
  TracingLine line(inner, [&](const std::string& text) { lines.push_back(text); });

  inner->QueueLate(2);
  EXPECT_EQ(line.Discard(), 2u);
  // A discard of zero adds no trace text but still reaches the inner line, hence D0 in the
  // transcript.
  EXPECT_EQ(line.Discard(), 0u);  // nothing to report
  const unsigned char address = 0x05, poll = 0x00;
  const unsigned char frame[] = {0x09, 0xA7, 0x47};
  line.Write(&address, 1, PARITY_MARK);
  line.Pause(150);
  line.Write(&poll, 1, PARITY_SPACE);
  line.Write(frame, sizeof frame, PARITY_SPACE);
  inner->QueueChunk({0x26, 0x26, 0x06});
  unsigned char buf[8];
  EXPECT_EQ(line.Read(buf, sizeof buf, 500), 3);
  EXPECT_EQ(line.Read(buf, sizeof buf, 500), 0);
  // Broken only after the empty read, so that a timeout (0) and a failure (-1) each get their own
  // trace text.
  inner->Break();
  EXPECT_EQ(line.Read(buf, sizeof buf, 500), -1);

  const std::vector<std::string> expected = {
      "/dev/ttyUSB0 DISCARD 2 late byte(s)", "/dev/ttyUSB0 TX mark  05",
      "/dev/ttyUSB0 PAUSE 150 ms",           "/dev/ttyUSB0 TX space 00",
      "/dev/ttyUSB0 TX space 09 A7 47",      "/dev/ttyUSB0 RX 26 26 06",
      "/dev/ttyUSB0 RX nothing for 500 ms",  "/dev/ttyUSB0 RX failed: line closed or broken",
  };
  // Compares the whole vector, so an extra, missing or reordered event fails too.
  EXPECT_EQ(lines, expected);
  // The line underneath saw the same traffic, parities included.
  EXPECT_EQ(inner->Transcript(), "D2 D0 W3:05 P150 W4:00 W4:09A747 R500:262606 R500:- R500:!");
  EXPECT_EQ(line.Name(), "/dev/ttyUSB0");
}

TEST(RunnerTrace, BytesThatFailedTheParityCheckAreMarked) {
  auto inner = std::make_shared<FakeDuplexLine>("/dev/ttyUSB0");
  std::vector<std::string> lines;
  TracingLine line(inner, [&](const std::string& text) { lines.push_back(text); });
  unsigned char buf[8], errors[8];
  // The second list flags the bytes by position: 0, 1, 0 puts the mark on the middle byte alone,
  // giving 26 !26 06.
  inner->QueueChunk({0x26, 0x26, 0x06}, {0, 1, 0});
  inner->QueueChunk({0x00, 0x12}, {1, 1});
  // Queued without flags, this chunk must be traced with neither marks nor an error count.
  inner->QueueChunk({0x26});
  EXPECT_EQ(line.ReadChecked(buf, errors, sizeof buf, 500), 3);
  EXPECT_EQ(line.ReadChecked(buf, errors, sizeof buf, 500), 2);
  EXPECT_EQ(line.ReadChecked(buf, errors, sizeof buf, 500), 1);
  const std::vector<std::string> expected = {
      "/dev/ttyUSB0 RX 26 !26 06 (1 parity error)",
      "/dev/ttyUSB0 RX !00 !12 (2 parity errors)",
      "/dev/ttyUSB0 RX 26",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
