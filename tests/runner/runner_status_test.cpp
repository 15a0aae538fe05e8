// Runner::Status: the snapshot of a runner that loaded the real doortavo.so
// and drives two doors on a scripted line, one answered by the simulated
// controller and one absent; the control socket's status and metrics made
// from it; and snapshots taken from several threads while a reload replaces
// the ports.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "runner/config.h"
#include "runner/log.h"
#include "runner/metrics_text.h"
#include "runner/runner.h"
#include "runner/runner_status.h"
#include "sim/controller_sim.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using qelhost::BlockSource;
using qelhost::DeviceStatus;
using qelhost::LinkState;
using qelhost::RunnerStatus;
using ::testing::HasSubstr;

constexpr char kBus[] = "scripted-bus";

// The controller at address 5 answers on the line; nothing answers for 6.
class ScriptedBus {
 public:
  std::shared_ptr<DuplexLine> Open() {
    auto line = std::make_shared<FakeDuplexLine>(kBus);
    line->SetResponder([this](FakeDuplexLine& l, const std::vector<unsigned char>& bytes, EnumParity) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<unsigned char> reply = door5_.OnBytes(bytes);
      if (!reply.empty()) l.QueueChunk(reply);
    });
    line->Open();
    ++opened_;
    return line;
  }
  int opened() const { return opened_; }

 private:
  std::mutex mutex_;
  ControllerSim door5_{5};
  std::atomic<int> opened_{0};
};

std::string ConfigText(const std::string& dir, int reply_timeout_ms) {
  return R"({"data_dir": ")" + dir + R"(", "plugins": [")" DOORTAVO_SO R"("],
    "poll_interval_ms": 50, "reply_timeout_ms": 200, "probe_timeout_ms": 20,
    "ports": [{"device": ")" +
         std::string(kBus) + R"(", "reply_timeout_ms": )" + std::to_string(reply_timeout_ms) +
         R"(, "devices": [
      {"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}},
      {"type": "doortavo", "data_id": 18, "settings": {"appSetting": {"doorId": 6, "diId": 2}}}]}],
    "digital_inputs": {"0": 0, "1": 0}})";
}

class RunnerStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelhost::SetLogSink([](const std::string&) {});
    runner_ = std::make_unique<qelhost::Runner>(qelhost::ParseConfig(ConfigText(dir_.path(), 200), "test.json"));
    runner_->SetLineOpener([this](const std::string&, int) { return bus_.Open(); });
    runner_->Start();
  }
  void TearDown() override {
    runner_.reset();
    qelhost::SetLogSink({});
  }

  // Until door 17 has answered and published its block.
  bool LiveDoorPublished() {
    return WaitUntil([&] {
      const RunnerStatus s = runner_->Status();
      return s.devices.size() == 2 && s.devices[0].link.state == LinkState::kOnline &&
             s.devices[0].block.source == BlockSource::kPublished;
    });
  }

  TempDir dir_;
  ScriptedBus bus_;
  std::unique_ptr<qelhost::Runner> runner_;
};

TEST_F(RunnerStatusTest, SnapshotHoldsEachDeviceAsConfiguredWithItsLinkAndBlock) {
  ASSERT_TRUE(LiveDoorPublished());
  ASSERT_TRUE(WaitUntil([&] { return runner_->Status().devices[1].link.polls > 0; }));
  const RunnerStatus status = runner_->Status();
  EXPECT_FALSE(status.uplink);

  const DeviceStatus& live = status.devices[0];
  EXPECT_EQ(live.data_id, 17u);
  EXPECT_EQ(live.type, "doortavo");
  EXPECT_EQ(live.port, kBus);
  EXPECT_TRUE(live.port_open);
  EXPECT_EQ(live.address, Json::Value(5));
  EXPECT_EQ(live.reply_timeout_ms, 200);
  EXPECT_GT(live.link.replies, 0u);
  ASSERT_TRUE(live.block.fields.isObject());
  EXPECT_EQ(live.block.fields["block_data_id"].asUInt(), 17u);
  EXPECT_TRUE(live.block.fields["door_state"].isIntegral());
  EXPECT_TRUE(live.captures.empty());
  EXPECT_FALSE(live.uplink_backlog);

  // The absent door: polled, never answered, nothing published or cached.
  const DeviceStatus& absent = status.devices[1];
  EXPECT_EQ(absent.data_id, 18u);
  EXPECT_EQ(absent.address, Json::Value(6));
  EXPECT_EQ(absent.link.replies, 0u);
  EXPECT_NE(absent.link.state, LinkState::kOnline);
  EXPECT_EQ(absent.block.source, BlockSource::kNone);
  EXPECT_TRUE(absent.block.fields.isNull());
}

// A runner started anew on a line where no controller answers shows the
// block its predecessor left in the cache until one is published.
TEST_F(RunnerStatusTest, AfterARestartTheCachedBlockShowsUntilOneIsPublished) {
  ASSERT_TRUE(LiveDoorPublished());
  const Json::Value published = runner_->Status().devices[0].block.fields;
  runner_.reset();
  runner_ = std::make_unique<qelhost::Runner>(qelhost::ParseConfig(ConfigText(dir_.path(), 200), "test.json"));
  runner_->SetLineOpener([](const std::string&, int) {
    auto silent = std::make_shared<FakeDuplexLine>(kBus);
    silent->Open();
    return silent;
  });
  runner_->Start();
  const RunnerStatus status = runner_->Status();
  EXPECT_EQ(status.devices[0].block.source, BlockSource::kCache);
  EXPECT_EQ(status.devices[0].block.fields["block_data_id"].asUInt(), 17u);
  EXPECT_EQ(status.devices[0].block.fields["door_state"], published["door_state"]);
  EXPECT_EQ(status.devices[1].block.source, BlockSource::kNone);
  const Json::Value json = qelhost::StatusJson(status);
  EXPECT_EQ(json["devices"][0]["source"], "cache");
  EXPECT_FALSE(json["devices"][0].isMember("code"));
}

// The socket's status is the snapshot's JSON, member for member; figures
// that move between two snapshots (counters, times) are left out of the
// comparison.
TEST_F(RunnerStatusTest, StatusRequestAnswersTheSnapshotsJson) {
  ASSERT_TRUE(LiveDoorPublished());
  Json::Value request(Json::objectValue);
  request["cmd"] = "status";
  const Json::Value reply = runner_->AnswerControlRequest(request);
  const Json::Value made = qelhost::StatusJson(runner_->Status());
  EXPECT_TRUE(reply["ok"].asBool());
  EXPECT_FALSE(reply.isMember("uplink"));
  EXPECT_FALSE(reply.isMember("commands"));  // none taken without the key
  ASSERT_EQ(reply["devices"].size(), 2u);
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    const Json::Value& got = reply["devices"][i];
    EXPECT_EQ(got.getMemberNames(), made["devices"][i].getMemberNames());
    for (const char* key : {"data_id", "type", "port", "port_open", "address", "reply_timeout_ms", "source"}) {
      EXPECT_EQ(got[key], made["devices"][i][key]) << key;
    }
    EXPECT_EQ(got["link"].getMemberNames(), made["devices"][i]["link"].getMemberNames());
  }
  EXPECT_EQ(reply["devices"][0]["source"], "published");
  EXPECT_TRUE(reply["devices"][0]["code"].isInt());
  EXPECT_EQ(reply["devices"][1]["source"], "none");
  EXPECT_TRUE(reply["devices"][1].isMember("block"));
  EXPECT_TRUE(reply["devices"][1]["block"].isNull());
  EXPECT_FALSE(reply["devices"][1].isMember("code"));

  request["cmd"] = "metrics";
  const std::string text = runner_->AnswerControlRequest(request)["text"].asString();
  EXPECT_THAT(text, HasSubstr("qelhost_link_state{data_id=\"17\",port=\"scripted-bus\",state=\"online\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE qelhost_polls_total counter\n"));
  EXPECT_EQ(text.find("qelhost_uplink_"), std::string::npos);
}

// Status is read on other threads (the control socket's, the uplink's) while
// the main thread reloads; every snapshot is whole: both devices, each with
// its port.
TEST_F(RunnerStatusTest, SnapshotsFromSeveralThreadsStayWholeAcrossReloads) {
  ASSERT_TRUE(LiveDoorPublished());
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0}, taken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      Json::Value request(Json::objectValue);
      request["cmd"] = t == 0 ? "metrics" : "status";
      while (!stop) {
        const RunnerStatus s = runner_->Status();
        if (s.devices.size() != 2 || s.devices[0].port != kBus || s.devices[1].data_id != 18) ++broken;
        const Json::Value reply = runner_->AnswerControlRequest(request);
        if (!reply["ok"].asBool()) ++broken;
        ++taken;
      }
    });
  }
  // A changed reply timeout restarts the port: its devices are made anew.
  for (int i = 0; i < 4; ++i) {
    const int before = taken;
    ASSERT_TRUE(WaitUntil([&] { return taken > before + 3; }));
    const std::string summary =
        runner_->Reload(qelhost::ParseConfig(ConfigText(dir_.path(), 300 + i), dir_.File("test.json")));
    EXPECT_THAT(summary, HasSubstr("1 restarted"));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(bus_.opened(), 5);
  EXPECT_EQ(runner_->Status().devices[0].reply_timeout_ms, 303);
}

}  // namespace
