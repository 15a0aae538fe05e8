// A runner whose unit clock is years ahead of everything it has stored,
// with no time service to say otherwise: no controller clock is set from it
// and no event is deleted for its age, and the log and the status say why.
// The same runner on a right clock does both.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/local_clock.h"
#include "runner/config.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "runner/runner_status.h"
#include "sim/controller_sim.h"
#include "tests/support/event_database.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kClockBusName[] = "clock-bus";

// One controller at address 5, on its own clock (the unit's, as it starts).
class ClockBus {
 public:
  // Named as the port is, which is how a reload finds its line again.
  std::shared_ptr<DuplexLine> Open(const std::string& device) {
    auto line = std::make_shared<FakeDuplexLine>(device);
    line->SetResponder([this](FakeDuplexLine& l, const std::vector<unsigned char>& bytes, EnumParity) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<unsigned char> reply = door_.OnBytes(bytes);
      if (!reply.empty()) l.QueueChunk(reply);
    });
    line->Open();
    return line;
  }
  int ClockSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return door_.State().clock_set_count;
  }

 private:
  std::mutex mutex_;
  ControllerSim door_{5};
};

std::string ClockConfigText(const std::string& dir) {
  return R"({"data_dir": ")" + dir + R"(", "plugins": [")" DOORTAVO_SO R"("],
    "poll_interval_ms": 20, "reply_timeout_ms": 200, "probe_timeout_ms": 20,
    "retention": {"days": 30},
    "ports": [{"device": ")" +
         dir + "/" + kClockBusName + R"(", "devices": [
      {"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}}]}],
    "digital_inputs": {"0": 0}})";
}

std::string Ago(const boost::posix_time::time_duration& age) {
  return boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::local_time() - age)
      .replace(10, 1, " ");
}

class UnitClock : public ::testing::Test {
 protected:
  void SetUp() override {
    qelhost::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    });
    // Two months of swipes, the last an hour ago, and a door closing the
    // unit stamped itself then.
    const std::string db = dir_.path() + "/QelDevice.db";
    CreateEventDatabase(db);
    SqlFile file(db);
    for (int day = 60; day >= 1; --day) {
      file.Exec(
          "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) VALUES "
          "(17, '" +
          Ago(boost::posix_time::hours(24 * day - 12)) + "', 5, 1, '42', '正常打卡')");
    }
    file.Exec(
        "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) VALUES "
        "(17, '" +
        Ago(boost::posix_time::hours(1)) + "', 5, 0, '', '开关门记录-关闭')");
  }
  void TearDown() override {
    runner_.reset();
    LocalClock::Set(nullptr);
    qelhost::SetLogSink({});
  }

  // The unit's clock runs `ahead` of the real one, and no kernel state
  // speaks for it (a pinned clock has none).
  void Start(const boost::posix_time::time_duration& ahead) {
    LocalClock::Set([ahead] { return boost::posix_time::microsec_clock::local_time() + ahead; });
    runner_ = std::make_unique<qelhost::Runner>(qelhost::ParseConfig(ClockConfigText(dir_.path()), "test.json"));
    runner_->SetLineOpener([this](const std::string& device, int) { return bus_.Open(device); });
    runner_->Start();
  }
  long long Rows() {
    SqlFile file(dir_.path() + "/QelDevice.db");
    return std::stoll(file.Scalar("SELECT count(*) FROM hxwpa31_event").value_or("-1"));
  }
  int LogLines(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    int n = 0;
    for (const std::string& line : log_) n += line.find(part) != std::string::npos;
    return n;
  }

  std::string DumpLog() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }

  TempDir dir_;
  ClockBus bus_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<qelhost::Runner> runner_;
};

TEST_F(UnitClock, AClockFiveYearsAheadSetsNoControllerAndAgesNoEvent) {
  Start(boost::posix_time::hours(24 * (5 * 365 + 1)));
  // The door held its clock setting back, for the host's reason.
  ASSERT_TRUE(WaitUntil([&] {
    const qelhost::RunnerStatus now = runner_->Status();
    const Json::Value& health = now.devices.at(0).Report("clock_health");
    return health.isObject() && !health["clock_ok"].asBool();
  }));
  ASSERT_TRUE(WaitUntil([&] { return LogLines("no event deleted for its age") == 1; }));
  EXPECT_EQ(Rows(), 61);
  EXPECT_EQ(bus_.ClockSettings(), 0);

  const qelhost::RunnerStatus status = runner_->Status();
  EXPECT_FALSE(status.unit_clock.trusted);
  EXPECT_EQ(status.unit_clock.reason, "the local time is 1826 days past the newest stored event");
  const Json::Value json = qelhost::StatusJson(status);
  EXPECT_FALSE(json["unit_clock"]["trusted"].asBool());
  EXPECT_EQ(json["unit_clock"]["basis"].asString(), "stored events");
  EXPECT_NE(json["devices"][0]["clock_health"]["reason"].asString().find("1826 days past"), std::string::npos)
      << json.toStyledString();
  EXPECT_EQ(LogLines("warning: the unit's clock is suspect: the local time is 1826 days past"), 1) << DumpLog();

  // The operator confirms the clock: trusted from the reload on.
  qelhost::RunnerConfig confirmed = qelhost::ParseConfig(ClockConfigText(dir_.path()), "test.json");
  confirmed.clock_confirmed = true;
  runner_->Reload(confirmed);
  EXPECT_TRUE(runner_->Status().unit_clock.trusted);
  EXPECT_EQ(runner_->Status().unit_clock.basis, "confirmed");
  EXPECT_EQ(LogLines("the unit's clock is trusted again (confirmed)"), 1);
}

TEST_F(UnitClock, ARightClockSetsTheControllerAndAgesOldEvents) {
  Start(boost::posix_time::seconds(0));
  ASSERT_TRUE(WaitUntil([&] { return bus_.ClockSettings() >= 1; }));
  // The swipes of 31 days ago and before go; the rest and the closing stay.
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 31; }));
  EXPECT_TRUE(runner_->Status().unit_clock.trusted);
  EXPECT_EQ(LogLines("suspect"), 0);
}

}  // namespace
