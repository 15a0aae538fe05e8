/*
 * Exercises the part of a serial device that every derived device inherits: sending through an
 * attached line, round bookkeeping, digital inputs, publication, cache and logging. Most tests
 * build a rig in which the device talks to a recording line and a recording controller, then
 * compare the line's transcript or the controller's call list with exact text. Published blocks,
 * cached values and log lines go through the device into the controller, which the device holds
 * only weakly, so the tests also cover a device with no controller and one whose controller has
 * gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/qel_spdevice.h"
#include "host/local_clock.h"
#include "tests/support/audit_controller.h"
#include "tests/support/recording_line.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// The framework's serial device with nothing of its own.
class BareDevice : public QelSPDevice {
 public:
  bool LoadFromCache(const unsigned char* /*data*/, int /*len*/) override { return false; }
};

// A bare device bound to a controller and a recording line, clock pinned.
struct HostRig {
  // The clock lambda captures this, so a rig must stay where it was built; a copy or move would
  // leave the clock reading the old object. Init comes after the line is attached, and the calls
  // it records are cleared so that a test sees only its own.
  HostRig() : controller(std::make_shared<AuditController>()), line(std::make_shared<RecordingLine>()) {
    LocalClock::Set([this] { return now; });
    device.AttachLine(line);
    device.Init(controller, 17, Json::Value());
    controller->ClearCalls();
  }
  // Runs before the members are destroyed, so the clock lets go of the lambda while now still
  // exists.
  ~HostRig() { LocalClock::Set(nullptr); }

  // The quarter second is deliberate: a round time cut to whole seconds would differ from now and
  // fail the Reset test.
  ptime now{boost::gregorian::date(2024, 3, 5), time_duration(14, 7, 9) + boost::posix_time::microseconds(250000)};
  // The rig owns the controller; the device's weak reference alone would not keep it alive.
  std::shared_ptr<AuditController> controller;
  std::shared_ptr<RecordingLine> line;
  BareDevice device;
};

std::string AsString(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(HostSerialLine, SendsReachTheLineInCallOrderWithTheirParityAndPauses) {
  HostRig rig;
  const unsigned char address = 0x05;
  const unsigned char frame[] = {0x09, 0xA7, 0x47};
  EXPECT_EQ(rig.device.SendParityData(&address, 1, PARITY_MARK), 1);
  rig.device.SendDelayData(150);
  EXPECT_EQ(rig.device.SendParityData(frame, 3, PARITY_SPACE), 3);
  rig.device.SendDelayData(500);
  EXPECT_EQ(rig.device.SendData(frame, 1), 1);
  // W is a write with its parity number and bytes in hex, P a pause. Pauses sit in the same
  // sequence as writes, so a pause moved past its frame changes the text. Plain SendData shows as
  // parity 0.
  EXPECT_EQ(rig.line->Transcript(), "W3:05 P150 W4:09A747 P500 W0:09");
}

TEST(HostSerialLine, WithoutALineNothingIsSentAndOpenFails) {
  BareDevice device;
  const unsigned char byte = 0x05;
  EXPECT_EQ(device.SendParityData(&byte, 1, PARITY_MARK), -1);
  EXPECT_FALSE(device.OpenPort());
}

TEST(HostSerialLine, OpeningAnOpenPortIsHarmless) {
  HostRig rig;
  EXPECT_TRUE(rig.device.OpenPort());
  EXPECT_TRUE(rig.device.OpenPort());
  EXPECT_TRUE(rig.line->IsOpen());
  // The second open is passed on to the line too, not swallowed by the device; the line stays open
  // and one ClosePort closes it.
  EXPECT_EQ(rig.line->OpenCalls(), 2);
  rig.device.ClosePort();
  EXPECT_FALSE(rig.line->IsOpen());
}

TEST(HostRound, RefreshStatusEmptiesTheReceiveAccumulation) {
  HostRig rig;
  rig.device.rx_len_ = 7;
  EXPECT_EQ(rig.device.RefreshStatus(), 1);
  EXPECT_EQ(rig.device.rx_len_, 0u);
  EXPECT_TRUE(rig.device.IsProcessing());
}

// What the port thread calls before a control request: the accumulation is
// emptied and nothing else about the round changes.
TEST(HostRound, BeginExchangeOnlyEmptiesTheReceiveAccumulation) {
  HostRig rig;
  rig.device.rx_len_ = 9;
  rig.device.rx_buf_[0] = 0x26;
  rig.device.BeginExchange();
  EXPECT_EQ(rig.device.rx_len_, 0u);
  // Only the length goes back to zero. Old bytes stay in the buffer, so rx_len_ alone tells how
  // much of it is valid.
  EXPECT_EQ(rig.device.rx_buf_[0], 0x26);
  EXPECT_FALSE(rig.device.IsProcessing());
  // A special time means no round has ended yet; Reset is what sets it.
  EXPECT_TRUE(rig.device.last_round_time_.is_special());
  EXPECT_TRUE(rig.controller->Calls().empty());
  EXPECT_EQ(rig.line->Transcript(), "");
}

TEST(HostRound, ProcessCountsButDoesNotAccumulate) {
  HostRig rig;
  unsigned char chunk[] = {0x01, 0x02, 0x03};
  rig.device.process(chunk, 3);
  EXPECT_EQ(rig.device.rx_len_, 0u);
  EXPECT_EQ(rig.device.ReceivedBytes(), 3u);
}

TEST(HostRound, ResetRecordsTheRoundTimeAndLeavesNothingBehind) {
  HostRig rig;
  rig.device.RefreshStatus();
  rig.device.rx_len_ = 12;
  rig.device.Reset();
  // Microseconds are kept: the poll hold-off measures against this time.
  EXPECT_EQ(rig.device.last_round_time_, rig.now);
  EXPECT_EQ(rig.device.rx_len_, 0u);
  EXPECT_FALSE(rig.device.IsProcessing());
  EXPECT_EQ(rig.controller->Calls(), std::vector<std::string>{"Reset"});
}

TEST(HostDigitalInput, ReadsTheControllersTableAndMinusOneWithoutInput) {
  HostRig rig;
  rig.controller->SetDi(0, 1);
  rig.controller->SetDi(2, 0);
  // Wider than a byte: a table that narrowed values would give 0xFE here, and one that kept only
  // on or off would give 1.
  rig.controller->SetDi(3, 0x1FE);
  const struct {
    int channel;
    int expected;
  } cases[] = {{0, 1}, {2, 0}, {3, 0x1FE}, {1, -1}, {-1, -1}, {64, -1}};
  // Channel 1 was never set though its neighbours were; -1 and 64 were never set either, and must
  // give -1 like it.
  for (const auto& c : cases) EXPECT_EQ(rig.device.ReadDi(c.channel), c.expected) << "channel " << c.channel;

  BareDevice unbound;
  EXPECT_EQ(unbound.ReadDi(0), -1);
}

TEST(HostPublication, SendSPKeepsTheBlockWithItsCodeAndCachesItUnderTheDataId) {
  HostRig rig;
  // Zero bytes inside the block show that its length is carried along: text handling would stop
  // after 0x11 and keep one byte of seven.
  const std::vector<unsigned char> block = {0x11, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x07};
  rig.device.SendSP(5001, block.data(), static_cast<unsigned>(block.size()), false);

  int code = 0;
  std::vector<unsigned char> current;
  ASSERT_TRUE(rig.device.CurrentData(code, current));
  EXPECT_EQ(code, 5001);
  EXPECT_EQ(current, block);

  QelController::Publication published;
  ASSERT_TRUE(rig.controller->LastPublication(17, published));
  EXPECT_EQ(published.code, 5001);
  EXPECT_EQ(published.block, block);

  // A restarted host finds the block under the plain decimal data id.
  std::string cached;
  ASSERT_TRUE(rig.device.GetCacheValue("17", cached));
  EXPECT_EQ(cached, AsString(block));
  // The recorded call holds the code and the block's length, and one publication makes one call.
  EXPECT_EQ(rig.controller->Calls(), std::vector<std::string>{"SendSP 5001 7"});
}

TEST(HostPublication, ALaterBlockReplacesTheCurrentOne) {
  HostRig rig;
  const unsigned char first[] = {1, 2, 3};
  // Shorter than the first block, so a copy over the old bytes that kept the old length would
  // leave a trailing 3.
  const unsigned char second[] = {4, 5};
  rig.device.SendSP(4556, first, 3, false);
  rig.device.SendSP(5001, second, 2, true);
  int code = 0;
  std::vector<unsigned char> current;
  ASSERT_TRUE(rig.device.CurrentData(code, current));
  EXPECT_EQ(code, 5001);
  EXPECT_EQ(current, (std::vector<unsigned char>{4, 5}));
  std::string cached;
  ASSERT_TRUE(rig.device.GetCacheValue("17", cached));
  EXPECT_EQ(cached, std::string("\x04\x05", 2));
}

TEST(HostCache, StoresRawBytesUnderAKey) {
  HostRig rig;
  const char bytes[] = {'\x11', '\0', '\0', '\0', '\xFF'};
  EXPECT_TRUE(rig.device.SaveCache("17:door_status", bytes, 5, 0));
  std::string value;
  ASSERT_TRUE(rig.device.GetCacheValue("17:door_status", value));
  EXPECT_EQ(value, std::string(bytes, 5));  // embedded zero bytes survive

  // A shorter value replaces the longer one whole: five bytes become one, with no tail left.
  EXPECT_TRUE(rig.device.SaveCache("17:door_status", bytes, 1, 0));
  ASSERT_TRUE(rig.device.GetCacheValue("17:door_status", value));
  EXPECT_EQ(value, std::string("\x11", 1));

  value = "untouched";
  // The stored key begins with "17", so this also shows that keys match whole. A miss returns
  // false and leaves the caller's string alone.
  EXPECT_FALSE(rig.device.GetCacheValue("17", value));
  EXPECT_EQ(value, "untouched");
}

TEST(HostCache, IsTheControllersSoDevicesShareIt) {
  HostRig rig;
  BareDevice other;
  other.Init(rig.controller, 18, Json::Value());
  // The key is used as given, with no data id added. Devices on one controller would overwrite
  // each other's values unless the id is part of the key, as in "17:door_status".
  EXPECT_TRUE(other.SaveCache("k", "ab", 2, 0));
  std::string value;
  ASSERT_TRUE(rig.device.GetCacheValue("k", value));
  EXPECT_EQ(value, "ab");
}

TEST(HostCache, WithoutAControllerNothingIsKept) {
  BareDevice device;
  EXPECT_FALSE(device.SaveCache("k", "ab", 2, 0));
  std::string value;
  EXPECT_FALSE(device.GetCacheValue("k", value));
}

TEST(HostLog, InfoLogHandsTheControllerTheFilledLine) {
  HostRig rig;
  const unsigned int data_id = 17;
  const int count = -4;
  rig.device.InfoLog("device {} count {}", data_id, count);
  rig.device.InfoLog("no placeholders");
  EXPECT_EQ(rig.controller->RecentLogs(), (std::vector<std::string>{"device 17 count -4", "no placeholders"}));
}

TEST(HostLog, AMalformedFormatIsLoggedNotThrown) {
  HostRig rig;
  EXPECT_NO_THROW(rig.device.InfoLog("bad {", 1));
  ASSERT_EQ(rig.controller->RecentLogs().size(), 1u);
  // The line starts with the format text as given, followed by the error, so the faulty call can
  // be found from the log. Comparing rfind at position 0 with 0 is a starts-with test.
  EXPECT_EQ(rig.controller->RecentLogs()[0].rfind("bad { [format error: ", 0), 0u);
}

TEST(HostLog, InfoLogAfterTheControllerIsGoneDoesNothing) {
  BareDevice device;
  {
    // This is the sole owner, so the controller dies with the block and the device is left with an
    // expired reference.
    auto controller = std::make_shared<QelController>();
    device.Init(controller, 17, Json::Value());
  }
  EXPECT_NO_THROW(device.InfoLog("device {}", 17));
}

TEST(HostInit, InitBindsTheControllerSetsTheDataIdThenRunsInitSetting) {
  // Built without the rig, which would clear the call that Init leaves behind.
  auto controller = std::make_shared<AuditController>();
  BareDevice device;
  EXPECT_EQ(device.Init(controller, 42, Json::Value()), 1);
  EXPECT_EQ(device.DataId(), 42u);
  EXPECT_EQ(device.controller_.lock(), controller);
  EXPECT_EQ(controller->Calls(), std::vector<std::string>{"InitSetting"});
}

TEST(HostInterface, DefaultsOfTheInterface) {
  BareDevice device;
  EXPECT_EQ(device.DataId(), 0u);
  EXPECT_EQ(device.DeviceType(), "");
  EXPECT_FALSE(device.UseControllerDb());
  EXPECT_EQ(device.ctrl_pending_, 0);
  EXPECT_EQ(device.rx_len_, 0u);
  EXPECT_EQ(device.round_flag_, 0);
  EXPECT_FALSE(device.data_ready_);
  EXPECT_FALSE(device.GetChildVDevice(1));
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
  try {
    // Before data is ready a read throws instead of returning a default. The exception's type and
    // exact text are both checked; the text says the data is not ready.
    device.Get_Value(0, "x");
    FAIL() << "Get_Value returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

}  // namespace
