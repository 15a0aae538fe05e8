/*
 * Drives the UniDataDevice template with a 13-byte door record and checks the steps it takes and
 * their order. A probe subclass opens the template's members, and a rig joins it to an
 * AuditController and a pinned clock; the controller and data id must be set before the device is
 * driven. Trace lines, the probe's hook and the controller's echo share standard output, so
 * comparing the captured text also compares the order of calls. An accepted cache block leads to
 * RoundDone, which stamps, publishes, checks and saves the record, while InitSetting reads the
 * template's settings before it runs the host's.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/uni_data_device.h"
#include "door/door_tavo_data.h"
#include "framework/qel_spdevice.h"
#include "tests/support/audit_controller.h"
#include "tests/support/clock_pin.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using DoorTemplate = UniDataDevice<DoorTavo_Data_t, QelSPDevice, 4556>;

// The template as a device that keeps its RoundDone and InitSetting, with its
// members open to the tests. The hook it adds announces itself on stdout, in
// the same stream as the template's trace lines and the controller's echo.
class TemplateProbe : public DoorTemplate {
 public:
  using DoorTemplate::alarm_ids_;
  using DoorTemplate::b_mode_;
  using DoorTemplate::data_;
  using DoorTemplate::signal_names_;

  // Counts the call and then runs the real round, so a test can tell whether LoadFromCache went on
  // to a round without losing the round's effects.
  void RoundDone() override {
    ++round_dones;
    DoorTemplate::RoundDone();
  }
  void RunCheckThreshold() override { std::cout << "@RunCheckThreshold" << std::endl; }

  // Copies the record byte for byte. Comparing the copy with a list of 13 values checks the
  // record's size and layout along with its content.
  std::vector<unsigned char> Block() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&data_);
    return std::vector<unsigned char>(p, p + sizeof data_);
  }

  int round_dones = 0;
};

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

struct TemplateRig {
  TemplateRig() : controller(std::make_shared<AuditController>(true)) {
    device.controller_ = controller;
    device.data_id = 17;
  }

  // Runs InitSetting and returns what it wrote to standard output.
  std::string InitSetting(const std::string& settings, int* result = nullptr) {
    // Parsed before the capture starts, so a message about unreadable settings is not swallowed
    // with the captured output.
    const Json::Value value = Parse(settings);
    CaptureStdout();
    const int r = device.InitSetting(value);
    if (result) *result = r;
    return GetCapturedStdout();
  }
  std::string RoundDone() {
    CaptureStdout();
    device.RoundDone();
    return GetCapturedStdout();
  }

  // Must be declared before clock_pin, which takes its address. The tests compare the stamped
  // bytes exactly: year 2024 is 0x07E8, stored as E8 07, followed by 3, 5, 14, 7 and 9. The 0.4 s
  // leaves no trace in the record.
  ptime now{boost::gregorian::date(2024, 3, 5), time_duration(14, 7, 9) + boost::posix_time::microseconds(400000)};
  ClockPin clock_pin{&now};
  std::shared_ptr<AuditController> controller;
  TemplateProbe device;
};

TEST(UniDataDevice, ConstructionClearsTheBlockAndStartsInMode1) {
  TemplateProbe device;
  EXPECT_EQ(device.Block(), std::vector<unsigned char>(13, 0));
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_TRUE(device.alarm_ids_.empty());
  EXPECT_TRUE(device.signal_names_.empty());
}

TEST(UniDataDeviceLoadFromCache, OnlyABlockOfExactlyTheRecordSizeIsTaken) {
  const struct {
    // One byte short, one byte over, empty, the right size with a negative sign, and the exact
    // size.
    int len;
    bool taken;
  } cases[] = {{12, false}, {14, false}, {0, false}, {-13, false}, {13, true}};
  for (const auto& c : cases) {
    TemplateRig rig;
    // Longer than the record, so a length of 14 still lies within the buffer. The values differ
    // from byte to byte, so a shifted copy would show.
    std::vector<unsigned char> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    CaptureStdout();
    EXPECT_EQ(rig.device.LoadFromCache(bytes.data(), c.len), c.taken) << c.len;
    GetCapturedStdout();
    EXPECT_EQ(rig.device.round_dones, c.taken ? 1 : 0) << c.len;
    EXPECT_EQ(rig.device.data_ready_, c.taken) << c.len;
    if (c.taken) {
      // Bytes 0-5 as given; the time field restamped by RoundDone.
      const std::vector<unsigned char> expected = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xE8, 0x07, 3, 5, 14, 7, 9};
      EXPECT_EQ(rig.device.Block(), expected);
    } else {
      // A refused block must leave no mark: the record keeps its zeros and the controller receives
      // no call.
      EXPECT_EQ(rig.device.Block(), std::vector<unsigned char>(13, 0)) << c.len;
      EXPECT_TRUE(rig.controller->Calls().empty()) << c.len;
    }
  }
}

TEST(UniDataDeviceLoadFromCache, TheTextFormGoesThroughTheSameCheck) {
  TemplateRig rig;
  CaptureStdout();
  EXPECT_FALSE(rig.device.LoadFromCache(std::string(12, '\x01')));
  EXPECT_TRUE(rig.device.LoadFromCache(std::string(13, '\x01')));
  GetCapturedStdout();
  // Two loads but one round: the 12-byte text was turned away before RoundDone.
  EXPECT_EQ(rig.device.round_dones, 1);
}

TEST(UniDataDeviceRoundDone, CallsTheHostInItsOrder) {
  TemplateRig rig;
  rig.device.ao_names_ = {"a", "b", "c"};  // b has no value and is skipped
  rig.device.ao_values_ = {{"a", 1.5f}, {"c", 3.0f}};
  rig.device.rule_values_.resize(2);
  rig.device.data_.data_id = 17;
  // The block is published before the checks and saved to history after them. The analogue values
  // come in the order of ao_names_, each reported before its threshold is checked.
  EXPECT_EQ(rig.RoundDone(),
            "@SendSP 4556 13\n"
            "@Reset\n"
            "@RunCheckThreshold\n"
            "@CheckAOReport a 1.5\n"
            "@CheckThreshold a '' 1.5 1\n"
            "@CheckAOReport c 3\n"
            "@CheckThreshold c '' 3 1\n"
            "rvSize is 2\n"
            "@DoBatchCheckThreshold 2\n"
            "@SaveDeviceHistory 13\n");
  // The round uses up its rules, so the next one starts with an empty list unless new ones are
  // added.
  EXPECT_TRUE(rig.device.rule_values_.empty());
  EXPECT_EQ(rig.device.round_flag_, 1);
  EXPECT_TRUE(rig.device.data_ready_);
}

TEST(UniDataDeviceRoundDone, PublishesAndSavesTheStampedBlock) {
  TemplateRig rig;
  rig.device.data_.data_id = 17;
  rig.device.data_.door_state = 1;
  EXPECT_EQ(rig.RoundDone(),
            "@SendSP 4556 13\n@Reset\n@RunCheckThreshold\nrvSize is 0\n@DoBatchCheckThreshold 0\n"
            "@SaveDeviceHistory 13\n");
  // Data id 17 takes four bytes, low byte first (11 00 00 00), door_state 1 is the fifth, and the
  // stamped time fills the last seven.
  const std::vector<unsigned char> expected = {0x11, 0, 0, 0, 0x01, 0, 0xE8, 0x07, 3, 5, 14, 7, 9};
  EXPECT_EQ(rig.device.Block(), expected);

  QelController::Publication published;
  ASSERT_TRUE(rig.controller->LastPublication(17, published));
  EXPECT_EQ(published.code, 4556);
  // The published copy and the history copy both equal the stamped record, so the stamp is applied
  // before the block is sent, not just before it is saved.
  EXPECT_EQ(published.block, expected);
  std::vector<unsigned char> history;
  ASSERT_TRUE(rig.controller->LastHistory(17, history));
  EXPECT_EQ(history, expected);
  EXPECT_EQ(rig.controller->HistoryCount(17), 1u);
}

TEST(UniDataDeviceRoundDone, AlarmChangedFollowsTheChecksOfThisRound) {
  TemplateRig rig;
  rig.device.ao_names_ = {"a"};
  rig.device.ao_values_ = {{"a", 1.5f}};
  // The value 1.5 lies above this threshold of 1.0, and the rule's 5.0 lies above its own 4.0, so
  // both start out active.
  rig.device.threshold_values_["a"] = 1.0f;
  rule_value rule;
  rule.alarm_id = "A7";
  rule.value = 5.0f;
  rule.threshold = 4.0f;

  // First round: the value is new and the rule turns active.
  rig.device.rule_values_ = {rule};
  rig.RoundDone();
  EXPECT_TRUE(rig.device.alarm_changed_);
  EXPECT_TRUE(rig.device.ThresholdAlarm("a"));

  // Same value, same rule state: nothing changed, and the flag of the
  // previous round is cleared.
  rig.device.rule_values_ = {rule};
  // The rule has to be put back before this round, since the previous one emptied the list.
  rig.RoundDone();
  EXPECT_FALSE(rig.device.alarm_changed_);

  // Only the rule changes state.
  rule.value = 3.0f;
  // 3.0 is below the rule's threshold of 4.0, so A7 turns inactive while the analogue value stays
  // at 1.5. An alarm that ends counts as a change too.
  rig.device.rule_values_ = {rule};
  rig.RoundDone();
  EXPECT_TRUE(rig.device.alarm_changed_);

  // Only the analogue value changes; it falls below its threshold.
  rig.device.ao_values_["a"] = 0.5f;
  // No rule is supplied this time, so the flag can come only from the analogue value, which drops
  // from 1.5 to 0.5, under its threshold of 1.0.
  rig.RoundDone();
  EXPECT_TRUE(rig.device.alarm_changed_);
  EXPECT_FALSE(rig.device.ThresholdAlarm("a"));
}

TEST(UniDataDeviceRoundDone, WithEmptyListsOnlyTheBatchCheckCanRaiseTheFlag) {
  TemplateRig rig;
  // Set by hand to stand for a leftover from an earlier round; a round without any change must
  // clear it.
  rig.device.alarm_changed_ = true;
  EXPECT_NE(rig.RoundDone().find("rvSize is 0\n"), std::string::npos);
  EXPECT_FALSE(rig.device.alarm_changed_);
  EXPECT_EQ(rig.controller->HistoryCount(17), 1u);
}

TEST(UniDataDeviceRoundDone, RulesOfTheRoundAreEmptiedEvenWhenInactive) {
  TemplateRig rig;
  // 1.0 is under the threshold of 2.0, so none of the three copies raises an alarm, yet the list
  // is still emptied.
  rule_value quiet;
  quiet.signal_name = "s";
  quiet.value = 1.0f;
  quiet.threshold = 2.0f;
  rig.device.rule_values_ = {quiet, quiet, quiet};
  EXPECT_NE(rig.RoundDone().find("rvSize is 3\n"), std::string::npos);
  EXPECT_FALSE(rig.device.alarm_changed_);
  EXPECT_TRUE(rig.device.rule_values_.empty());
}

TEST(UniDataDeviceInitSetting, TraceLinesAndEntriesPerSettings) {
  // An alarm id joins NMAlarmID, ID and SignalNumber, each followed by a semicolon, and a missing
  // part stays empty: ID 7 alone gives ";7;;". Entries come out in key order, so "a" precedes "z"
  // although "z" is written first. An entry that is not an object gets its "here" line and nothing
  // more.
  const struct {
    const char* name;
    const char* settings;
    const char* out;
    // Without a usable b_mode the mode stays at 1 and no trace line is printed. Text is read as a
    // number, so "x3" gives 0, and 2.9 is cut to 2. The thresholds are read only in mode 3.
    int b_mode;
    std::map<std::string, std::string> alarm_ids;
    std::map<std::string, std::string> signal_names;
  } cases[] = {
      {"number mode with a partial entry",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":"T1","ID":7}}})",
       "InitSetting 17 b_mode_:3\nhere 1\nhere 2\nhere a\n17 NMAlarmID is missing\n17 SignalNumber is missing\n"
       "mobile:a:;7;; level:0 value:0\n@InitSetting\n",
       3,
       {{"a", ";7;;"}},
       {{"a", "T1"}}},
      {"text mode",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"a":{"SignalName":"T1","ID":7}}})",
       "InitSetting 17 b_mode_:3\nhere 1\nhere 2\nhere a\n17 NMAlarmID is missing\n17 SignalNumber is missing\n"
       "mobile:a:;7;; level:0 value:0\n@InitSetting\n",
       3,
       {{"a", ";7;;"}},
       {{"a", "T1"}}},
      {"text that does not begin with a number",
       R"({"appSetting":{"b_mode":"x3"},"thresholdSetting":{"a":{"ID":7}}})",
       "InitSetting 17 b_mode_:0\n@InitSetting\n",
       0,
       {},
       {}},
      {"complete entries in key order, numbers and null members",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{
            "z":{"NMAlarmID":"N9","ID":"8","SignalNumber":2,"SignalName":null},
            "n":5,
            "a":{}}})",
       "InitSetting 17 b_mode_:3\nhere 1\nhere 2\nhere a\n17 NMAlarmID is missing\n17 ID is missing\n"
       "17 SignalNumber is missing\nmobile:a:;;; level:0 value:0\nhere n\nhere z\n"
       "mobile:z:N9;8;2; level:2 value:30.5\n@InitSetting\n",
       3,
       {{"a", ";;;"}, {"z", "N9;8;2;"}},
       {}},
      {"mode 3 without thresholds",
       R"({"appSetting":{"b_mode":3}})",
       "InitSetting 17 b_mode_:3\nhere 1\n@InitSetting\n",
       3,
       {},
       {}},
      {"thresholds that are not an object",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":[{"ID":1}]})",
       "InitSetting 17 b_mode_:3\nhere 1\nhere 2\n@InitSetting\n",
       3,
       {},
       {}},
      {"no appSetting", R"({"thresholdSetting":{"a":{"ID":7}}})", "@InitSetting\n", 1, {}, {}},
      {"appSetting not an object",
       R"({"appSetting":3,"thresholdSetting":{"a":{"ID":7}}})",
       "@InitSetting\n",
       1,
       {},
       {}},
      {"b_mode null",
       R"({"appSetting":{"b_mode":null},"thresholdSetting":{"a":{"ID":7}}})",
       "@InitSetting\n",
       1,
       {},
       {}},
      {"other mode",
       R"({"appSetting":{"b_mode":2.9},"thresholdSetting":{"a":{"ID":7}}})",
       "InitSetting 17 b_mode_:2\n@InitSetting\n",
       2,
       {},
       {}},
  };
  for (const auto& c : cases) {
    TemplateRig rig;
    // Seeds the host's maps for "z" only. Its trace line must show level 2 and value 30.5, which
    // proves they come from the host, while "a" shows zeros.
    rig.device.threshold_levels_["z"] = 2;
    rig.device.threshold_values_["z"] = 30.5f;
    int result = 0;
    EXPECT_EQ(rig.InitSetting(c.settings, &result), c.out) << c.name;
    EXPECT_EQ(result, 1) << c.name;
    EXPECT_EQ(rig.device.b_mode_, c.b_mode) << c.name;
    EXPECT_EQ(rig.device.alarm_ids_, c.alarm_ids) << c.name;
    EXPECT_EQ(rig.device.signal_names_, c.signal_names) << c.name;
    // A copy: the packed field cannot bind to a reference.
    EXPECT_EQ(std::uint32_t{rig.device.data_.data_id}, 17u) << c.name;
  }
}

TEST(UniDataDeviceInitSetting, ReadingTheHostMapsEntersZeroForAnUnknownKey) {
  TemplateRig rig;
  rig.InitSetting(R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"ID":7},"n":1}})");
  // The trace line looks the key up in a way that inserts it when absent, so a later count() finds
  // a key that nobody configured.
  EXPECT_EQ(rig.device.threshold_levels_.count("a"), 1u);
  EXPECT_EQ(rig.device.threshold_values_.count("a"), 1u);
  EXPECT_EQ(rig.device.threshold_levels_.count("n"), 0u);  // not an object: never looked up
}

TEST(UniDataDeviceInitSetting, Mode3StaysWithoutBeingReadAgainAndEntriesAreReplaced) {
  TemplateRig rig;
  rig.InitSetting(R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":"T1","ID":7}}})");
  // These settings have no appSetting, so the mode of 3 from the first call still applies: there
  // is no b_mode_ line, but the thresholds are read. The entry is complete, so no "is missing"
  // line appears either.
  EXPECT_EQ(
      rig.InitSetting(R"({"thresholdSetting":{"a":{"SignalName":"T2","NMAlarmID":"N","ID":1,"SignalNumber":4}}})"),
      "here 1\nhere 2\nhere a\nmobile:a:N;1;4; level:0 value:0\n@InitSetting\n");
  EXPECT_EQ(rig.device.alarm_ids_.at("a"), "N;1;4;");
  EXPECT_EQ(rig.device.signal_names_.at("a"), "T2");
}

TEST(UniDataDeviceInitSetting, AValueThatIsNotTextThrowsBeforeTheHostSettings) {
  // An array or object in place of a plain value, once for b_mode, once for SignalName and once
  // for ID; jsoncpp throws when it is asked for their text.
  const char* cases[] = {
      R"({"appSetting":{"b_mode":[3]}})",
      R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":{"x":1}}}})",
      R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"ID":[7]}}})",
  };
  for (const char* settings : cases) {
    TemplateRig rig;
    const Json::Value value = Parse(settings);
    CaptureStdout();
    // Calls the device directly and not through the rig, whose helper would be left by the
    // exception before it ended the capture.
    EXPECT_THROW(rig.device.InitSetting(value), Json::LogicError) << settings;
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("@InitSetting"), std::string::npos) << settings;
    // The id is already in the record when the exception leaves, so it is written before the
    // settings are read.
    EXPECT_EQ(std::uint32_t{rig.device.data_.data_id}, 17u) << settings;
  }
}

TEST(UniDataDeviceInitSetting, TheHostsResultIsTheTemplatesResult) {
  // A host whose InitSetting answers something other than 1.
  class HostSays7 : public QelSPDevice {
   public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    int InitSetting(const Json::Value&) override { return 7; }
  };
  UniDataDevice<DoorTavo_Data_t, HostSays7, 1> device;
  CaptureStdout();
  // Null settings give the template nothing to read, so it prints no trace line and passes the
  // host's 7 through unchanged.
  EXPECT_EQ(device.InitSetting(Json::Value()), 7);
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
