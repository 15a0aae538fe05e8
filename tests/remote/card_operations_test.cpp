// CardOperations over a real CardControl, ledger, sync and audit log in a
// fresh event database, with a fake port lane for the cards and a fake door
// opener, as a network client's requests reach them.
#include "remote/card_operations.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "cards/audit_log.h"
#include "cards/card_control.h"
#include "cards/card_ledger.h"
#include "cards/card_sync.h"
#include "tests/cards/fake_card_port.h"
#include "tests/cards/fake_card_requests.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace card_operations_test {

using qelhost::AuditEntry;
using qelhost::DoorRequestOutcome;
using remote::OperationArgs;
using remote::OperationResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "remote central-1";

// The fake's texts, and a card number longer than a door's block refused
// as a door's check would.
class CheckedCardRequests : public FakeCardRequests {
 public:
  std::vector<qelhost::CardFinding> Check(qelhost::CardEntry& card, bool) const override {
    if (card.number.size() > 11) return {{"card_number", "longer than the 11 bytes a card block holds", false}};
    return {};
  }
};

// Doors 17 and 18 on one lane, 19 on another; 30 keeps no card list. Card
// 42's requests are refused, card 7's never answered; every other card's
// acknowledged.
class CardOperationsTest : public ::testing::Test {
 protected:
  CardOperationsTest()
      : database_(dir_.File("QelDevice.db")), lane_(Script()), other_lane_(Script()), operations_(MakeOperations()) {
    { SQLite::Database made(database_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    qelhost::CardLedger(database_).MakeTables();
    qelhost::AuditLog(database_, true).MakeTables();
    sync_ = std::make_unique<qelhost::CardSync>(
        database_,
        std::vector<qelhost::SyncDoor>{
            {17, "bus", &requests_, &lane_}, {18, "bus", &requests_, &lane_}, {19, "bus2", &requests_, &other_lane_}},
        qelhost::SyncTiming{{std::chrono::milliseconds(1)}});
    control_ = std::make_unique<qelhost::CardControl>(
        database_,
        std::vector<qelhost::ControlDoor>{{17, &requests_}, {18, &requests_}, {19, &requests_}, {30, nullptr}}, *sync_,
        "root");
    control_->Start();
  }
  ~CardOperationsTest() override {
    control_.reset();
    sync_.reset();
  }

  static FakeCardPort::Script Script() {
    return [](std::int64_t card, int) -> std::optional<std::int32_t> {
      if (card == 42) return 2;
      if (card == 7) return -1;
      return 1;
    };
  }
  remote::CardOperations MakeOperations() {
    return remote::CardOperations(
        [this](const remote::UseCards& use) {
          if (!running_) throw std::runtime_error("the card ledger is not running");
          use(*control_,
              [this](unsigned int data_id, const qelhost::DeviceRequest& open, const qelhost::DeviceRequest& report) {
                EXPECT_EQ(open.code, requests_.OpenDoor().code);
                EXPECT_EQ(report.code, requests_.Report().code);
                return open_door_(data_id);
              });
        },
        [] {
          Json::Value status(Json::objectValue);
          status["ok"] = true;
          for (unsigned int id : {17u, 18u, 30u}) {
            Json::Value device(Json::objectValue);
            device["data_id"] = id;
            status["devices"].append(device);
          }
          status["unit_clock"]["trusted"] = true;
          return status;
        },
        [this](unsigned int data_id) { return links_.count(data_id) != 0 ? links_[data_id] : "online"; },
        std::chrono::milliseconds(1));
  }

  OperationResult Run(const OperationArgs& args, const std::vector<unsigned int>& granted = {17, 18, 19},
                      Clock::duration left = std::chrono::seconds(60)) {
    return operations_.Run(args, kUser, granted, Clock::now() + left, stopping_);
  }
  static remote::DoorSelection Doors(std::vector<unsigned int> ids) { return remote::DoorSelection{false, ids}; }
  static remote::DoorSelection All() { return remote::DoorSelection{true, {}}; }
  static OperationArgs Args(const char* op) {
    OperationArgs args;
    args.op = op;
    return args;
  }
  // "card_id: data_id state, ..." of a cards.put or cards.delete result.
  static std::vector<std::string> States(const OperationResult& result) {
    std::vector<std::string> states;
    for (const Json::Value& card : result.result["cards"]) {
      std::string text = std::to_string(card["card_id"].asInt64()) + ":";
      for (const Json::Value& door : card["doors"]) {
        text += " " + std::to_string(door["data_id"].asUInt()) + " " + door["state"].asString();
      }
      states.push_back(text);
    }
    return states;
  }
  std::vector<AuditEntry> Audit() {
    std::vector<AuditEntry> entries;
    qelhost::AuditLog(database_, false).Read({}, [&](const AuditEntry& e) { entries.push_back(e); });
    return entries;
  }

  TempDir dir_;
  const std::string database_;
  CheckedCardRequests requests_;
  FakeCardPort lane_;
  FakeCardPort other_lane_;
  std::unique_ptr<qelhost::CardSync> sync_;
  std::unique_ptr<qelhost::CardControl> control_;
  bool running_ = true;
  std::function<DoorRequestOutcome(unsigned int)> open_door_;
  std::map<unsigned int, std::string> links_;
  std::atomic<bool> stopping_{false};
  remote::CardOperations operations_;
};

// Each door is opened in turn and says how it went: the controller's
// answer, no answer from a door whose link is down, or a port that did not
// get to it; only every door acknowledged is "done". Every opening is in
// the audit trail as the network client.
TEST_F(CardOperationsTest, ADoorOpeningGivesEachDoorsOutcome) {
  const struct {
    const char* name;
    std::function<DoorRequestOutcome()> open;
    const char* link;
    const char* outcome;
  } cases[] = {
      {"acknowledged",
       [] {
         return DoorRequestOutcome{1, "26 26"};
       },
       "online", "acknowledged"},
      {"refused",
       [] {
         return DoorRequestOutcome{2, "26 27"};
       },
       "online", "refused"},
      {"no answer",
       [] {
         return DoorRequestOutcome{std::nullopt, ""};
       },
       "stale", "unknown"},
      {"no answer, offline",
       [] {
         return DoorRequestOutcome{std::nullopt, ""};
       },
       "offline", "offline"},
      {"answered, offline",
       [] {
         return DoorRequestOutcome{1, "26 26"};
       },
       "offline", "acknowledged"},
      {"port busy",
       []() -> DoorRequestOutcome { throw qelhost::DoorNotReached("port /dev/ttyS1 did not get to the request"); },
       "online", "busy"},
      {"device raised", []() -> DoorRequestOutcome { throw std::runtime_error("the device raised: x"); }, "online",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_door_ = [&](unsigned int) { return c.open(); };
    links_[17] = c.link;
    OperationArgs args = Args("door.open");
    args.doors = Doors({17});
    const OperationResult result = Run(args);
    ASSERT_EQ(result.result["doors"].size(), 1u);
    const Json::Value& door = result.result["doors"][0];
    EXPECT_EQ(door["data_id"].asUInt(), 17u);
    EXPECT_EQ(door["outcome"].asString(), c.outcome);
    EXPECT_GE(door["waited_ms"].asInt64(), 0);
    EXPECT_EQ(result.outcome, std::string(c.outcome) == "acknowledged" ? "done" : "partial");
  }
  const std::vector<AuditEntry> audit = Audit();
  ASSERT_FALSE(audit.empty());
  for (const AuditEntry& e : audit) {
    EXPECT_EQ(e.user, kUser);
    EXPECT_EQ(e.action, "door open");
  }

  // "all" is the doors granted; one refused of two is partial.
  links_.clear();
  open_door_ = [](unsigned int data_id) { return DoorRequestOutcome{data_id == 18 ? 2 : 1, "26"}; };
  OperationArgs all = Args("door.open");
  all.doors = All();
  const OperationResult both = Run(all, {17, 18});
  ASSERT_EQ(both.result["doors"].size(), 2u);
  EXPECT_EQ(both.result["doors"][0]["outcome"].asString(), "acknowledged");
  EXPECT_EQ(both.result["doors"][1]["outcome"].asString(), "refused");
  EXPECT_EQ(both.outcome, "partial");

  // A stopping service or a passed deadline tries no more doors.
  int opened = 0;
  open_door_ = [&](unsigned int) {
    ++opened;
    return DoorRequestOutcome{1, "26"};
  };
  stopping_ = true;
  EXPECT_EQ(Run(all, {17, 18}).result["doors"][0]["outcome"].asString(), "busy");
  stopping_ = false;
  EXPECT_EQ(Run(all, {17, 18}, std::chrono::seconds(-1)).result["doors"][1]["outcome"].asString(), "busy");
  EXPECT_EQ(opened, 0);
}

// A put changes the ledger in one go, syncs the doors it named and waits
// for their runs: each card's state at each door is what its controller
// answered. "all" is the doors granted.
TEST_F(CardOperationsTest, APutIsSyncedAndEachCardsStateReported) {
  OperationArgs args = Args("cards.put");
  args.put = {{1, "0000000001", "2027-12-31", Doors({17})},
              {42, "0000000042", "2027-12-31", All()},
              {2, "0000000002", "2027-12-31", Doors({19})}};
  const OperationResult result = Run(args, {17, 19});
  EXPECT_EQ(result.outcome, "partial");
  EXPECT_THAT(States(result), ElementsAre("1: 17 acknowledged", "42: 17 refused 19 refused", "2: 19 acknowledged"));
  EXPECT_EQ(result.result["changed"].asUInt(), 4u);
  EXPECT_TRUE(qelhost::CardLedger(database_).Rows(18u, "").empty());  // not granted, so not in "all"

  // Put again as it is: nothing changes, every card still as answered.
  OperationArgs again = Args("cards.put");
  again.put = {args.put[0], args.put[2]};
  const OperationResult unchanged = Run(again, {17, 19});
  EXPECT_EQ(unchanged.outcome, "done");
  EXPECT_EQ(unchanged.result["changed"].asUInt(), 0u);

  // The import, the runs' entries: all the network client's.
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t runs = 0;
    for (const AuditEntry& e : Audit()) runs += e.action == "cards sync" ? 1 : 0;
    return runs >= 2;
  }));
  for (const AuditEntry& e : Audit()) EXPECT_EQ(e.user, kUser) << e.action;
}

// A card the ledger refuses fails the whole put with the import's
// findings; nothing changes and nothing is sent.
TEST_F(CardOperationsTest, ARefusedCardFailsThePutAndChangesNothing) {
  OperationArgs args = Args("cards.put");
  args.put = {{1, "0000000001", "2027-12-31", Doors({17})}, {3, "123456789012", "2027-12-31", Doors({17})}};
  const OperationResult result = Run(args);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_EQ(result.text, "1 error(s); nothing changed");
  ASSERT_EQ(result.result["errors"].size(), 1u);
  EXPECT_EQ(result.result["errors"][0]["line"].asUInt(), 2u);
  EXPECT_EQ(result.result["errors"][0]["field"].asString(), "card_number");
  EXPECT_TRUE(qelhost::CardLedger(database_).Rows(std::nullopt, "").empty());
  EXPECT_TRUE(lane_.SentRequests().empty());
}

// A delete takes the cards off the doors named and waits for the
// controllers; a card never at a door needs nothing there.
TEST_F(CardOperationsTest, ADeleteIsSyncedLikeAPut) {
  OperationArgs put = Args("cards.put");
  put.put = {{1, "0000000001", "2027-12-31", Doors({17, 18})}};
  ASSERT_EQ(Run(put).outcome, "done");

  OperationArgs del = Args("cards.delete");
  del.deleted = {{1, All()}, {5, Doors({17})}};
  const OperationResult result = Run(del, {17, 18});
  EXPECT_EQ(result.outcome, "done");
  EXPECT_THAT(States(result), ElementsAre("1: 17 acknowledged 18 acknowledged", "5: 17 acknowledged"));
  EXPECT_EQ(result.result["changed"].asUInt(), 2u);
  EXPECT_EQ(lane_.SentRequests().back().code, FakeCardRequests::kDeleteCode);
}

// The reply waits no longer than wait_s or the deadline, and no longer once
// the service stops; what the controllers have not answered by then is
// pending, and the runs go on.
TEST_F(CardOperationsTest, TheWaitEndsAtWaitSecondsTheDeadlineOrAStop) {
  lane_.HoldAfter(0);
  const struct {
    const char* name;
    int wait_s;
    Clock::duration deadline;
    bool stopping;
  } cases[] = {
      {"wait_s 0", 0, std::chrono::seconds(60), false},
      {"deadline passed", 120, std::chrono::milliseconds(20), false},
      {"stopping", 120, std::chrono::seconds(60), true},
  };
  std::int64_t card = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopping_ = c.stopping;
    OperationArgs args = Args("cards.put");
    args.wait_s = c.wait_s;
    args.put = {{++card, "0000000100", "2027-12-31", Doors({17})}};
    const OperationResult result = Run(args, {17}, c.deadline);
    EXPECT_EQ(result.outcome, "partial");
    EXPECT_THAT(States(result), ElementsAre(std::to_string(card) + ": 17 pending"));
  }
  stopping_ = false;
  lane_.Release();
  ASSERT_TRUE(WaitUntil([&] { return qelhost::CardLedger(database_).Rows(17u, "pending").empty(); }));
}

// A sync gives each door's counts; an unanswered card leaves it partial.
// cards.status and status show only the doors granted.
TEST_F(CardOperationsTest, SyncAndStatusShowOnlyTheDoorsGranted) {
  qelhost::CardLedger ledger(database_);
  ledger.Add({1, "0000000001", "2027-12-31"}, {17, 18});
  ledger.Add({7, "0000000007", "2027-12-31"}, {18});

  OperationArgs sync = Args("cards.sync");
  sync.doors = All();
  const OperationResult synced = Run(sync, {17, 18});
  EXPECT_EQ(synced.outcome, "partial");
  const Json::Value& doors = synced.result["doors"];
  ASSERT_EQ(doors.size(), 2u);
  EXPECT_EQ(doors[0]["data_id"].asUInt(), 17u);
  EXPECT_EQ(doors[0]["acknowledged"].asUInt(), 1u);
  EXPECT_FALSE(doors[0]["running"].asBool());
  EXPECT_EQ(doors[1]["data_id"].asUInt(), 18u);
  EXPECT_EQ(doors[1]["total"].asUInt(), 2u);
  EXPECT_EQ(doors[1]["unknown"].asUInt(), 1u);
  sync.doors = Doors({17});
  EXPECT_EQ(Run(sync, {17, 18}).outcome, "done");

  OperationArgs status = Args("cards.status");
  status.doors = All();
  const OperationResult cards = Run(status, {18});
  ASSERT_EQ(cards.result["doors"].size(), 1u);
  EXPECT_EQ(cards.result["doors"][0]["data_id"].asUInt(), 18u);
  EXPECT_EQ(cards.result["doors"][0]["unknown"].asUInt(), 1u);

  const OperationResult unit = Run(Args("status"), {18, 19});
  ASSERT_EQ(unit.result["devices"].size(), 1u);
  EXPECT_EQ(unit.result["devices"][0]["data_id"].asUInt(), 18u);
  EXPECT_TRUE(unit.result["unit_clock"]["trusted"].asBool());
  EXPECT_FALSE(unit.result.isMember("ok"));
}

// A door outside the grant is refused whatever let it through; with the
// card ledger down no door is there to touch and nothing can be carried out.
TEST_F(CardOperationsTest, WhatCannotBeCarriedOutThrows) {
  EXPECT_THAT(operations_.Doors(), ElementsAre(17u, 18u, 19u));
  OperationArgs sync = Args("cards.sync");
  sync.doors = Doors({19});
  EXPECT_THAT([&] { Run(sync, {17}); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("door 19")));

  running_ = false;
  EXPECT_TRUE(operations_.Doors().empty());
  OperationArgs open = Args("door.open");
  open.doors = Doors({17});
  EXPECT_THAT([&] { Run(open); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("not running")));
  EXPECT_THAT([&] { Run(sync, {19}); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("not running")));
}

}  // namespace card_operations_test
