/*
 * Checks how a door device sets itself up from JSON settings, restores its 13-byte status block
 * from a cache and publishes that block with a time stamp. Most tests build a fresh rig, run Init
 * with a settings text and compare the device's fields, the block and the recorded controller
 * calls with exact values. The cache links both directions: a block published through the
 * controller is what a later device with the same data id restores. The block begins with the data
 * id, low byte first, then holds the door state at byte 4 and the time in its last seven bytes.
 * Device and tests share the pinned clock, so a test moves time by changing the rig's own
 * variable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/support/audit_controller.h"
#include "tests/support/clock_pin.h"
#include "tests/support/door_probe.h"
#include "tests/support/door_rig.h"
#include "tests/support/recording_line.h"
#include "tests/support/temp_dir.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A text that does not parse is reported with its content but does not stop the test, and the
// value is still returned.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh door device in its own directory, bound to an auditing controller
// over a cache that counts its reads; the clock is pinned.
struct DoorObjectRig {
  // The device is made in the body, after every member declared before it exists, and gets its
  // line before any Init.
  DoorObjectRig()
      : cache(std::make_shared<CountingCache>()),
        controller(std::make_shared<AuditController>(false, cache)),
        line(std::make_shared<RecordingLine>()) {
    device = std::make_unique<DoorProbe>();
    device->AttachLine(line);
  }
  // The device goes first, while the line, controller, pinned clock and directory it may use still
  // exist.
  ~DoorObjectRig() { device.reset(); }

  // Host initialisation: data id, then InitSetting; stdout must stay quiet.
  int Init(const std::string& settings, unsigned int data_id = 17) {
    const Json::Value value = Parse(settings);
    // Parsing is done before the capture starts, so a parse failure is printed normally and does
    // not end up in the text compared below.
    CaptureStdout();
    const int result = device->Init(controller, data_id, value);
    EXPECT_EQ(GetCapturedStdout(), "");
    return result;
  }

  TempDir dir;
  // Declared before clock_pin, which keeps its address; a test that adds to now therefore moves
  // the pinned clock. The quarter second is there to show that the block keeps whole seconds only.
  ptime now{boost::gregorian::date(2024, 3, 5), time_duration(14, 7, 9) + boost::posix_time::microseconds(250000)};
  ClockPin clock_pin{&now};
  std::shared_ptr<CountingCache> cache;
  std::shared_ptr<AuditController> controller;
  std::shared_ptr<RecordingLine> line;
  std::unique_ptr<DoorProbe> device;
};

TEST(DoorObject, AfterConstruction) {
  TempDir dir;
  DoorProbe device;
  EXPECT_EQ(device.DeviceType(), "doortavo");
  EXPECT_EQ(device.baud_rate_, 9600);
  EXPECT_EQ(device.send_delay_ms_, 150);
  EXPECT_EQ(device.state_, reply_state::kPollReply);
  EXPECT_EQ(device.record_count_, 0);
  EXPECT_EQ(device.poll_count_, 0);
  EXPECT_FALSE(device.door_open_);
  EXPECT_EQ(device.Block(), std::vector<unsigned char>(13, 0));
  const struct tm zero_tm {};
  // The comparison covers the whole struct, padding included, so the device has to clear it
  // bytewise or value-initialise it.
  EXPECT_EQ(std::memcmp(&device.record_tm_, &zero_tm, sizeof zero_tm), 0);
  EXPECT_TRUE(device.cache_key_.empty());
  EXPECT_EQ(device.ack_byte_, 0x26);
  EXPECT_EQ(device.end_byte_, 0xFA);
  // Start values before the settings are read.
  EXPECT_EQ(device.door_addr_, 0);
  EXPECT_EQ(device.di_id_, 0);
  EXPECT_EQ(device.ctrl_result_, ctrl_result::kNone);
  EXPECT_EQ(device.DataId(), 0u);
  EXPECT_EQ(device.ctrl_pending_, 0);
  ASSERT_TRUE(device.db_);
  // Succeeds only if construction left the mutex free. It must be unlocked again, because
  // destroying a locked mutex is undefined.
  EXPECT_TRUE(device.mutex_.try_lock());
  device.mutex_.unlock();

  // Opening the event database read-write must not create the file.
  struct stat st;
  EXPECT_NE(stat(dir.File("QelDevice.db").c_str(), &st), 0);
}

TEST(DoorObjectInitSetting, WithoutAppSettingTheBlockIsFreshAndTheCacheIsNotRead) {
  DoorObjectRig rig;
  rig.cache->Put("17", std::string(13, '\x01'));  // would be restored if read
  EXPECT_EQ(rig.Init("{}"), 1);
  // Data id 17 is 0x11, stored in four bytes with the low byte first; the next two start as FF and
  // the time bytes as zero.
  EXPECT_EQ(rig.device->Block(), Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00"));
  EXPECT_EQ(rig.device->cache_key_, "17:door_status");
  EXPECT_TRUE(rig.cache->Reads().empty());
  // Neither the template's nor the host's settings run for a door.
  EXPECT_TRUE(rig.controller->Calls().empty());
  EXPECT_FALSE(rig.device->door_open_);
}

// The array case contains a doorId of 9 to show that nothing inside a non-object is looked at;
// address 5 and channel 1 from the first Init stay.
TEST(DoorObjectInitSetting, AnAppSettingThatIsNotAnObjectIsIgnored) {
  const char* cases[] = {R"({"appSetting":null})", R"({"appSetting":5})", R"({"appSetting":"doorId"})",
                         R"({"appSetting":[{"doorId":9}]})"};
  for (const char* settings : cases) {
    DoorObjectRig rig;
    rig.Init(R"({"appSetting":{"doorId":5,"diId":2}})");
    rig.cache->Put("17", std::string(13, '\x01'));
    // The first Init has an object and already reads the cache, so the count is compared with this
    // value and not with zero.
    const std::size_t reads = rig.cache->Reads().size();
    EXPECT_EQ(rig.Init(settings), 1) << settings;
    EXPECT_EQ(rig.device->door_addr_, 5) << settings;
    EXPECT_EQ(rig.device->di_id_, 1) << settings;
    EXPECT_EQ(rig.cache->Reads().size(), reads) << settings;
    EXPECT_EQ(rig.device->Block(), Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00")) << settings;
  }
}

// A positive diId is counted from one and stored less one: 1 becomes 0 and 4 becomes 3. Zero and
// negative values are stored as they are, so -3 stays -3. A fraction is cut before the
// subtraction: 2.5 gives 2, then 1. A null counts as absent.
TEST(DoorObjectInitSetting, AddressAndChannelFromTheSettings) {
  const struct {
    const char* app;
    int door_addr;  // as the plain signed character
    int di_id;
  } cases[] = {
      {R"({"doorId":5,"diId":1})", 5, 0},
      {R"({"doorId":300,"diId":0})", 44, 0},  // 300 truncated to 8 bits
      {R"({"doorId":200,"diId":-3})", -56, -3},
      {R"({"doorId":-1,"diId":4})", -1, 3},
      {R"({"doorId":5.9,"diId":2.5})", 5, 1},  // integer conversion truncates
      {R"({"diId":9})", 0, 8},                 // doorId absent keeps the start value
      {R"({"doorId":7,"diId":null})", 7, 0},
  };
  for (const auto& c : cases) {
    DoorObjectRig rig;
    const std::string settings = std::string(R"({"appSetting":)") + c.app + "}";
    EXPECT_EQ(rig.Init(settings), 1) << c.app;
    // The expected number goes through the same narrowing to char, so the comparison holds whether
    // plain char is signed or not; 200 and -56 are the same eight bits.
    EXPECT_EQ(rig.device->door_addr_, static_cast<char>(c.door_addr)) << c.app;
    EXPECT_EQ(rig.device->di_id_, c.di_id) << c.app;
  }
}

TEST(DoorObjectInitSetting, AbsentKeysKeepTheValuesReadBefore) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":9,"diId":3}})");
  // The second Init must not subtract again: channel 3 became 2 and stays 2. The block and the key
  // are still rebuilt for data id 18, which is 0x12.
  rig.Init(R"({"appSetting":{"doorId":null}})", 18);
  EXPECT_EQ(rig.device->door_addr_, 9);
  EXPECT_EQ(rig.device->di_id_, 2);
  EXPECT_EQ(rig.device->cache_key_, "18:door_status");
  EXPECT_EQ(rig.device->Block(), Hex("12 00 00 00 FF FF 00 00 00 00 00 00 00"));
}

// A cached text is taken only if it has at least 13 bytes, and only its first 13 are used. Byte 4,
// counted from zero, then decides door_open_: 00 is closed, while 01 and FF both count as open. A
// taken block replaces the fresh one completely, so its id bytes 63 stay even though the device
// was set up as 17.
TEST(DoorObjectInitSetting, TheCachedBlockUnderThePlainDataIdIsRestored) {
  const std::string thirteen = Text(Hex("63 00 00 00 FF 07 E8 07 03 05 0E 07 09"));
  const struct {
    const char* name;
    bool present;
    std::string cached;
    bool open_before;
    std::vector<unsigned char> block;
    bool door_open;
  } cases[] = {
      {"miss", false, "", true, Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00"), true},
      {"12 bytes", true, thirteen.substr(0, 12), true, Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00"), true},
      {"13 bytes, byte 4 FF", true, thirteen, false, Hex("63 00 00 00 FF 07 E8 07 03 05 0E 07 09"), true},
      {"20 bytes", true, thirteen + "\x01\x02\x03\x04\x05\x06\x07", false,
       Hex("63 00 00 00 FF 07 E8 07 03 05 0E 07 09"), true},
      {"13 bytes, door closed", true, Text(Hex("11 00 00 00 00 00 00 00 00 00 00 00 00")), true,
       Hex("11 00 00 00 00 00 00 00 00 00 00 00 00"), false},
      {"13 bytes, door open", true, Text(Hex("11 00 00 00 01 00 00 00 00 00 00 00 00")), false,
       Hex("11 00 00 00 01 00 00 00 00 00 00 00 00"), true},
  };
  for (const auto& c : cases) {
    DoorObjectRig rig;
    // A taken block sets door_open_ either way; anything else leaves it.
    rig.device->door_open_ = c.open_before;
    if (c.present) rig.cache->Put("17", c.cached);
    rig.cache->Put("17:door_status", thirteen);  // the event-side key is not the one read here
    EXPECT_EQ(rig.Init(R"({"appSetting":{"doorId":5,"diId":1}})"), 1) << c.name;
    EXPECT_EQ(rig.cache->Reads(), std::vector<std::string>{"17"}) << c.name;
    EXPECT_EQ(rig.device->Block(), c.block) << c.name;
    EXPECT_EQ(rig.device->door_open_, c.door_open) << c.name;
    EXPECT_EQ(rig.device->cache_key_, "17:door_status") << c.name;
  }
}

TEST(DoorObjectInitSetting, AnOpenDoorFromTheCacheIsClosedByTheNextPoll) {
  DoorRig rig(17, 5, 1);
  // A state byte of FF is not zero, so restoring this block marks the door open.
  const std::string block = Text(Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00"));
  rig.controller->cache().Put("17", block);
  Json::Value settings = Parse(R"({"appSetting":{"doorId":5,"diId":1}})");
  // The block has to be in the cache before this call, since Init is where it is read.
  rig.device->Init(rig.controller, 17, settings);
  ASSERT_TRUE(rig.device->door_open_);
  // Setting diId 1 means input 0, so this is the input the poll looks at. Level 0 reads as closed,
  // which differs from the restored state and yields exactly one row.
  rig.controller->SetDi(0, 0);
  rig.device->RefreshStatus();
  EXPECT_FALSE(rig.device->door_open_);
  const std::vector<DoorRig::Row> rows = rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Reason, "开关门记录-关闭");
}

// Shows the order inside InitSetting: block and key first, then doorId, then diId, then the cache.
// A throw in the middle keeps the earlier steps and skips the later ones, so the valid diId in the
// first half is never applied.
TEST(DoorObjectInitSetting, AConversionErrorLeavesWhatWasSetBefore) {
  {
    DoorObjectRig rig;
    rig.cache->Put("17", std::string(13, '\x01'));
    rig.device->door_addr_ = 3;
    rig.device->di_id_ = 4;
    // InitSetting is called directly here, so the data id that Init would have stored is set by
    // hand.
    rig.device->data_id = 17;
    EXPECT_THROW(rig.device->InitSetting(Parse(R"({"appSetting":{"doorId":"5","diId":2}})")), Json::LogicError);
    EXPECT_EQ(rig.device->Block(), Hex("11 00 00 00 FF FF 00 00 00 00 00 00 00"));
    EXPECT_EQ(rig.device->cache_key_, "17:door_status");
    EXPECT_EQ(rig.device->door_addr_, 3);
    EXPECT_EQ(rig.device->di_id_, 4);
  }
  {
    DoorObjectRig rig;
    rig.cache->Put("17", std::string(13, '\x01'));
    rig.device->data_id = 17;
    // The address is already 9 when the text "2" fails as a number; the channel keeps its start
    // value and the cache is never reached.
    EXPECT_THROW(rig.device->InitSetting(Parse(R"({"appSetting":{"doorId":9,"diId":"2"}})")), Json::LogicError);
    EXPECT_EQ(rig.device->door_addr_, 9);
    EXPECT_EQ(rig.device->di_id_, 0);
    EXPECT_TRUE(rig.cache->Reads().empty());
  }
}

TEST(DoorObjectRoundDone, PublishesTheStampedBlockWith5001ThenResets) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":5,"diId":1}})");
  rig.controller->ClearCalls();
  // Given nonzero values so that the checks below can tell a field that was cleared from one that
  // was never touched.
  rig.device->rx_len_ = 6;
  rig.device->alarm_changed_ = true;
  CaptureStdout();
  rig.device->RoundDone();
  EXPECT_EQ(GetCapturedStdout(), "");  // none of the template's trace
  EXPECT_EQ(rig.controller->Calls(), (std::vector<std::string>{"SendSP 5001 13", "Reset"}));

  // The last seven bytes are the time: E8 07 is 2024 with the low byte first, then month 3, day 5
  // and 14:07:09 as 0E 07 09.
  const std::vector<unsigned char> expected = Hex("11 00 00 00 FF FF E8 07 03 05 0E 07 09");
  EXPECT_EQ(rig.device->Block(), expected);
  QelController::Publication published;
  ASSERT_TRUE(rig.controller->LastPublication(17, published));
  EXPECT_EQ(published.code, 5001);
  EXPECT_EQ(published.block, expected);
  EXPECT_EQ(rig.controller->HistoryCount(17), 0u);

  // Only the block's time changes; the template's state is left alone.
  EXPECT_FALSE(rig.device->data_ready_);
  EXPECT_EQ(rig.device->round_flag_, 0);
  EXPECT_TRUE(rig.device->alarm_changed_);
  EXPECT_EQ(rig.device->rx_len_, 0u);  // the host's Reset ran
  EXPECT_TRUE(rig.line->Events().empty());
}

TEST(DoorObjectRoundDone, TwoCallsInTheSameSecondPublishTheSameBlock) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":5,"diId":1}})");
  rig.device->RoundDone();
  QelController::Publication first;
  ASSERT_TRUE(rig.controller->LastPublication(17, first));
  // 14:07:09.250 becomes 14:07:09.950. The fraction is cut and not rounded, so the second byte is
  // still 09.
  rig.now += boost::posix_time::milliseconds(700);
  rig.device->RoundDone();
  QelController::Publication second;
  ASSERT_TRUE(rig.controller->LastPublication(17, second));
  EXPECT_EQ(second.block, first.block);

  rig.now += boost::posix_time::milliseconds(100);  // 14:07:10.050
  rig.device->RoundDone();
  ASSERT_TRUE(rig.controller->LastPublication(17, second));
  EXPECT_EQ(second.block, Hex("11 00 00 00 FF FF E8 07 03 05 0E 07 0A"));
}

// The mutex is not recursive, so RoundDone must not lock it: a caller that already holds it would
// block itself. The two calls are the publication and the Reset.
TEST(DoorObjectRoundDone, RunsWhileTheDeviceHoldsItsOwnLock) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":5}})");
  std::lock_guard<std::mutex> lock(rig.device->mutex_);  // as inside process
  rig.device->RoundDone();
  EXPECT_EQ(rig.controller->Calls().size(), 2u);
}

TEST(DoorObjectRoundDone, APublishedBlockIsRestoredAfterARestart) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":5,"diId":1}})");
  // Sets byte 4 of the block, which was FF, so the restored copy can be told from a fresh block.
  rig.device->door_data_.door_state = 1;
  rig.device->RoundDone();

  // Shares only the controller with the first device, so the state can reach it only through what
  // RoundDone published.
  DoorProbe restarted;
  CaptureStdout();
  restarted.Init(rig.controller, 17, Parse(R"({"appSetting":{"doorId":5,"diId":1}})"));
  GetCapturedStdout();
  EXPECT_EQ(restarted.Block(), Hex("11 00 00 00 01 FF E8 07 03 05 0E 07 09"));
  EXPECT_TRUE(restarted.door_open_);
}

TEST(DoorObjectLoadFromCache, RepublishesTheDoorBlockUnchanged) {
  DoorObjectRig rig;
  rig.Init(R"({"appSetting":{"doorId":5,"diId":1}})");
  rig.controller->ClearCalls();
  // None of these bytes may appear in the published block: the input is checked for length, and
  // the device then stamps and sends its own block.
  const std::vector<unsigned char> other = Hex("99 99 99 99 01 01 01 01 01 01 01 01 01");

  // One byte short: refused before anything is published or reset.
  EXPECT_FALSE(rig.device->LoadFromCache(other.data(), 12));
  EXPECT_TRUE(rig.controller->Calls().empty());

  CaptureStdout();
  EXPECT_TRUE(rig.device->LoadFromCache(Text(other)));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(rig.device->data_ready_);
  EXPECT_EQ(rig.controller->Calls(), (std::vector<std::string>{"SendSP 5001 13", "Reset"}));
  QelController::Publication published;
  ASSERT_TRUE(rig.controller->LastPublication(17, published));
  EXPECT_EQ(published.code, 5001);
  EXPECT_EQ(published.block, Hex("11 00 00 00 FF FF E8 07 03 05 0E 07 09"));
  EXPECT_EQ(rig.device->Block(), published.block);
}

}  // namespace
