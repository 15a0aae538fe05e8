// The card ledger in a runner that loaded the real doortavo.so: door 17 is
// answered by the simulated controller on a scripted line, door 18 by
// nothing. A card request through the control handler reaches the ledger, a
// sync reaches the controller through the port, and the status and metrics
// show what is pending; the ledger and its runs outlive a restart.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "runner/config.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "runner/runner_status.h"
#include "sim/controller_sim.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace runner_cards_test {

using ::testing::HasSubstr;

constexpr char kCardBus[] = "card-bus";

// The controller at address 5; nothing answers for 6.
class CardBus {
 public:
  std::shared_ptr<DuplexLine> Open() {
    auto line = std::make_shared<FakeDuplexLine>(kCardBus);
    line->SetResponder([this](FakeDuplexLine& l, const std::vector<unsigned char>& bytes, EnumParity) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<unsigned char> reply = door5_.OnBytes(bytes);
      if (!reply.empty()) l.QueueChunk(reply);
    });
    line->Open();
    return line;
  }
  std::vector<ControllerSim::Card> Cards() {
    std::lock_guard<std::mutex> lock(mutex_);
    return door5_.State().cards;
  }

 private:
  std::mutex mutex_;
  ControllerSim door5_{5};
};

std::string CardConfig(const std::string& dir) {
  return R"({"data_dir": ")" + dir + R"(", "plugins": [")" DOORTAVO_SO R"("],
    "poll_interval_ms": 50, "reply_timeout_ms": 200, "probe_timeout_ms": 20,
    "ports": [{"device": ")" +
         std::string(kCardBus) + R"(", "devices": [
      {"type": "doortavo", "data_id": 17, "settings": {"appSetting": {"doorId": 5, "diId": 1}}},
      {"type": "doortavo", "data_id": 18, "settings": {"appSetting": {"doorId": 6, "diId": 2}}}]}],
    "digital_inputs": {"0": 0, "1": 0}})";
}

class RunnerCards : public ::testing::Test {
 protected:
  void SetUp() override {
    qelhost::SetLogSink([](const std::string&) {});
    Start();
  }
  void TearDown() override {
    runner_.reset();
    qelhost::SetLogSink({});
  }
  void Start() {
    runner_ = std::make_unique<qelhost::Runner>(qelhost::ParseConfig(CardConfig(dir_.path()), "test.json"));
    runner_->SetLineOpener([this](const std::string&, int) { return bus_.Open(); });
    runner_->Start();
  }
  Json::Value Ask(const Json::Value& request) { return runner_->AnswerControlRequest(request); }
  static Json::Value Request(const std::string& cmd) {
    Json::Value r(Json::objectValue);
    r["cmd"] = cmd;
    return r;
  }
  // {"cmd": "cards.add"} for one card at `door`, or every door when 0.
  static Json::Value AddCard(std::int64_t id, const std::string& number, const std::string& end_date,
                             unsigned int door = 0) {
    Json::Value add = Request("cards.add");
    add["card_id"] = static_cast<Json::Int64>(id);
    add["card_number"] = number;
    add["end_date"] = end_date;
    if (door != 0) add["doors"].append(door);
    return add;
  }
  // The status's "cards" of each device, by data id.
  std::map<unsigned int, Json::Value> StatusCards() {
    std::map<unsigned int, Json::Value> cards;
    const Json::Value status = Ask(Request("status"));
    for (const Json::Value& d : status["devices"]) cards[d["data_id"].asUInt()] = d["cards"];
    return cards;
  }

  TempDir dir_;
  CardBus bus_;
  std::unique_ptr<qelhost::Runner> runner_;
};

TEST_F(RunnerCards, ASyncReachesTheControllerAndTheStatusShowsWhatIsPending) {
  const Json::Value added = Ask(AddCard(1234567, "0012345678", "2025-06-30"));
  ASSERT_TRUE(added["ok"].asBool()) << added.toStyledString();
  EXPECT_EQ(added["added"].asUInt(), 2u);  // both doors

  std::map<unsigned int, Json::Value> cards = StatusCards();
  EXPECT_EQ(cards[17]["pending"].asUInt(), 1u);
  EXPECT_EQ(cards[18]["pending"].asUInt(), 1u);
  EXPECT_EQ(cards[17]["last_sync_result"].asString(), "");

  Json::Value sync = Request("cards.sync");
  sync["data_id"] = 17;
  const Json::Value started = Ask(sync);
  ASSERT_TRUE(started["ok"].asBool()) << started.toStyledString();
  EXPECT_EQ(started["total"].asUInt(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !Ask(Request("cards.progress"))["running"].asBool(); }));

  const std::vector<ControllerSim::Card> held = bus_.Cards();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, 1234567u);
  EXPECT_EQ(held[0].number, "0012345678");
  EXPECT_EQ(held[0].end_date, "2025-06-30");

  cards = StatusCards();
  EXPECT_EQ(cards[17]["pending"].asUInt(), 0u);
  EXPECT_EQ(cards[17]["last_sync_result"].asString(), "done");
  EXPECT_FALSE(cards[17]["last_sync_ended"].asString().empty());
  EXPECT_EQ(cards[18]["pending"].asUInt(), 1u);

  const std::string metrics = Ask(Request("metrics"))["text"].asString();
  EXPECT_THAT(metrics, HasSubstr("qelhost_card_changes_pending{data_id=\"17\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("qelhost_card_changes_pending{data_id=\"18\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("qelhost_card_sync_last_failed{data_id=\"17\"} 0\n"));
}

// Door 18 never answers: its card ends unknown, the run failed, and the
// metric says so.
TEST_F(RunnerCards, AnUnansweredDoorEndsItsRunFailed) {
  ASSERT_TRUE(Ask(AddCard(7, "7", "2030-12-31", 18))["ok"].asBool());
  Json::Value sync = Request("cards.sync");
  sync["data_id"] = 18;
  ASSERT_TRUE(Ask(sync)["ok"].asBool());
  ASSERT_TRUE(WaitUntil([&] { return StatusCards()[18]["last_sync_result"].asString() == "failed"; }));
  EXPECT_THAT(Ask(Request("metrics"))["text"].asString(),
              HasSubstr("qelhost_card_sync_last_failed{data_id=\"18\"} 1\n"));
  Json::Value list = Request("cards.list");
  list["state"] = "unknown";
  EXPECT_EQ(Ask(list)["rows"].size(), 1u);
}

// A reload that restarts the port makes the sync anew over its new devices:
// a sync after it reaches the controller through the new port.
TEST_F(RunnerCards, ASyncAfterAReloadGoesThroughTheNewPort) {
  std::string text = CardConfig(dir_.path());
  text.replace(text.find("\"reply_timeout_ms\": 200"), 23, "\"reply_timeout_ms\": 250");
  EXPECT_THAT(runner_->Reload(qelhost::ParseConfig(text, "test.json")), HasSubstr("1 restarted"));
  ASSERT_TRUE(Ask(AddCard(5, "5", "2029-09-09", 17))["ok"].asBool());
  ASSERT_TRUE(Ask(Request("cards.sync"))["ok"].asBool());
  ASSERT_TRUE(WaitUntil([&] { return bus_.Cards().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return StatusCards()[17]["last_sync_result"].asString() == "done"; }));
}

// A run the runner is stopped in (door 18 never answers, so its card is
// still being tried) is carried on by the next start without being asked.
TEST_F(RunnerCards, ARunCutShortByAStopIsCarriedOnAtTheNextStart) {
  ASSERT_TRUE(Ask(AddCard(8, "8", "2030-01-01", 18))["ok"].asBool());
  Json::Value sync = Request("cards.sync");
  sync["data_id"] = 18;
  ASSERT_TRUE(Ask(sync)["ok"].asBool());
  runner_.reset();
  Start();
  const Json::Value progress = Ask(Request("cards.progress"));
  ASSERT_EQ(progress["doors"].size(), 1u) << progress.toStyledString();
  EXPECT_EQ(progress["doors"][0]["data_id"].asUInt(), 18u);
  EXPECT_EQ(progress["doors"][0]["total"].asUInt(), 1u);
}

// The ledger lives in the event database: a runner started anew on the
// same folder has the cards, and door.open goes to the controller and back.
TEST_F(RunnerCards, TheLedgerOutlivesARestartAndADoorOpens) {
  ASSERT_TRUE(Ask(AddCard(99, "99", "2026-01-01"))["ok"].asBool());
  runner_.reset();
  Start();
  EXPECT_EQ(Ask(Request("cards.list"))["rows"].size(), 2u);

  Json::Value open = Request("door.open");
  open["data_id"] = 17;
  const Json::Value opened = Ask(open);
  ASSERT_TRUE(opened["ok"].asBool()) << opened.toStyledString();
  EXPECT_EQ(opened["outcome"].asString(), "acknowledged");
  EXPECT_EQ(opened["reply"].asString(), "26 26 26");
  open["data_id"] = 18;
  EXPECT_EQ(Ask(open)["outcome"].asString(), "unknown");
}

}  // namespace runner_cards_test
