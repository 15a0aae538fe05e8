// A reply byte that failed the parity check: the port thread does not hand
// the chunk to the device, so no junk event is stored and nothing is
// acknowledged; the controller offers the record again and it is stored once.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/port_worker.h"
#include "tests/support/door_rig.h"
#include "tests/support/fake_duplex_line.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A controller with stored records that keeps each until the host's final
// acknowledgement; the first time it sends `garbled_record`, one byte
// arrives with a parity error.
struct ScriptedController {
  std::vector<Bytes> records;
  int garbled_record = -1;
  bool getinf_sent = false;
  int next_item = -1;  // 0: the date header, then records[n - 1]

  void Attach(FakeDuplexLine& line) {
    line.SetResponder([this](FakeDuplexLine& l, const Bytes& bytes, EnumParity parity) { OnWrite(l, bytes, parity); });
  }

  void OnWrite(FakeDuplexLine& line, const Bytes& bytes, EnumParity parity) {
    if (parity == PARITY_MARK) return;
    if (bytes == Bytes{0x00}) {
      line.QueueChunk({static_cast<unsigned char>(records.empty() ? 0x00 : 0x02)});
    } else if (bytes.size() == 10 && bytes[1] == 0xA7) {
      getinf_sent = true;
    } else if (bytes == Bytes{0x26} && getinf_sent) {
      getinf_sent = false;
      next_item = 0;
      line.QueueChunk({0x26, 0x26, 0x06, 0x06, 0x00, static_cast<unsigned char>(records.size()), 0x00});
    } else if (bytes == Bytes{0x26, 0xFA} && next_item == 0) {
      line.QueueChunk(Hex("FA FA FA 18 03 05"));
      next_item = 1;
    } else if (bytes == Bytes{0x26, 0xFA} && next_item >= 1 && next_item <= static_cast<int>(records.size())) {
      const int index = next_item - 1;
      std::vector<unsigned char> errors(6, 0);
      if (index == garbled_record) {
        errors[2] = 1;
        garbled_record = -1;
      }
      line.QueueChunk(records[static_cast<std::size_t>(index)], errors);
      ++next_item;
    } else if (bytes == Bytes{0x26}) {
      records.clear();  // the last record acknowledged: the readout is done
      next_item = -1;
    }
  }
};

TEST(PortParity, AGarbledRecordIsNeitherStoredNorAcknowledgedAndIsStoredOnceWhenItComesAgain) {
  DoorRig rig;
  auto line = std::make_shared<FakeDuplexLine>("/dev/ttyS1");
  ScriptedController controller;
  controller.records = {Hex("00 12 D6 87 0E 07")};
  controller.garbled_record = 0;
  controller.Attach(*line);
  qelhost::PortWorker worker(line, qelhost::PortTiming{1000, 500});
  worker.AddDevice(rig.device.get());

  qelhost::ExchangeOutcome first = worker.Round(rig.device.get());
  EXPECT_EQ(first.parity_errors, 1u);
  EXPECT_FALSE(first.ended);
  EXPECT_TRUE(rig.Rows().empty()) << "a garbled record became a row";
  // The readout got as far as the record, which was not acknowledged.
  const std::string transcript = line->Transcript();
  EXPECT_NE(transcript.find("R500:0012D6870E07"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.substr(transcript.size() - std::string("R500:0012D6870E07").size()), "R500:0012D6870E07")
      << transcript;
  EXPECT_EQ(controller.records.size(), 1u);

  line->ClearTranscript();
  qelhost::ExchangeOutcome second = worker.Round(rig.device.get());
  EXPECT_EQ(second.parity_errors, 0u);
  EXPECT_TRUE(second.ended);
  const std::vector<DoorRig::Row> rows = rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CardNo, "1234567");
  EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:00");
  EXPECT_EQ(rows[0].Reason, "正常打卡");
  // This time the record is acknowledged as the last one.
  EXPECT_NE(line->Transcript().find("R500:0012D6870E07 W4:26"), std::string::npos) << line->Transcript();
  EXPECT_TRUE(controller.records.empty());
}

TEST(PortParity, AGarbledPollReplyEndsTheRoundWithoutAReadout) {
  DoorRig rig;
  auto line = std::make_shared<FakeDuplexLine>("/dev/ttyS1");
  qelhost::PortWorker worker(line, qelhost::PortTiming{1000, 500});
  worker.AddDevice(rig.device.get());
  // A 00 garbled into 02 would start a readout; flagged, it starts nothing.
  line->SetResponder([](FakeDuplexLine& l, const Bytes& bytes, EnumParity parity) {
    if (parity == PARITY_SPACE && bytes == Bytes{0x00}) l.QueueChunk({0x02}, {1});
  });
  qelhost::ExchangeOutcome outcome = worker.Round(rig.device.get());
  EXPECT_EQ(outcome.parity_errors, 1u);
  EXPECT_TRUE(outcome.reply.empty());
  EXPECT_EQ(line->Transcript(), "D0 W3:05 P150 W4:00 R500:02");
}

}  // namespace
