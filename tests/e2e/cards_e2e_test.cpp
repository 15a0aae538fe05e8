// The card ledger end to end: the built runner with the real doortavo.so
// against doortavo-sim on ptys, through the control socket's cards.*
// requests and the `qelhost cards` and `qelhost door open` command lines.
//
// A card request takes three 150 ms pauses, so a line carries about two
// cards a second: 2,000 cards for two doors on one line would take over half
// an hour. The figures these tests check do not depend on the count, so they
// use 200 cards (for two doors on one line and one on another) and 10 added,
// 5 removed and 2 changed; the full-size run is the card benchmark's
// (`make bench-cards-full`).
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "cards/card_ledger.h"
#include "host/compact_json.h"
#include "runner/event_db.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/card_lines.h"

namespace cards_e2e {

using card_lines::CardList;
using card_lines::Door;

constexpr char kEndDate[] = "2030-12-31";
constexpr char kSwipe[] = "正常打卡";
// Ceilings only: every wait ends as soon as its condition holds. A card
// takes about half a second; 400 of them on one line take over three
// minutes.
constexpr int kCardMs = 1000;
constexpr int kSettleMs = 60000;

// The local user the tests run as, as the audit trail names a peer.
std::string Me() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

class CardsEndToEnd : public e2e::EndToEnd {
 protected:
  void TearDown() override {
    runner_.reset();
    lines_.reset();
    EndToEnd::TearDown();
  }

  // Simulators for `lines` and the runner across them, every controller
  // online.
  void StartLines(std::vector<std::vector<Door>> lines, int poll_interval_ms = 100) {
    lines_ = std::make_unique<card_lines::CardLines>(*bench_, std::move(lines));
    lines_->StartSimulators(DOORTAVO_SIM_EXE);
    lines_->Write(lines_->Config(DOORTAVO_SO, poll_interval_ms));
    StartRunner();
    ASSERT_TRUE(AllOnline());
  }

  bool AllOnline() {
    return Until(
        [&] {
          const Json::Value status = Status();
          for (const Json::Value& d : status["devices"]) {
            if (d["link"]["state"].asString() != "online") return false;
          }
          return true;
        },
        kSettleMs);
  }

  Json::Value Request(const std::string& cmd, Json::Value request = Json::Value(Json::objectValue)) {
    request["cmd"] = cmd;
    return lines_->Request(request);
  }

  Json::Value Import(const std::vector<card_lines::ImportRow>& rows, bool replace) {
    Json::Value request(Json::objectValue);
    request["text"] = card_lines::CsvFile(rows);
    request["format"] = "csv";
    request["replace"] = replace;
    return Request("cards.import", request);
  }

  // Starts a sync of every door and waits for its end; the sync's reply.
  Json::Value SyncAndWait(int timeout_ms) {
    const Json::Value reply = Request("cards.sync");
    EXPECT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
    EXPECT_TRUE(Until([&] { return !lines_->SyncRunning(); }, timeout_ms)) << CompactJson(Request("cards.progress"));
    return reply;
  }

  // cards.status's row of `data_id`.
  Json::Value DoorStatus(unsigned int data_id) {
    const Json::Value status = Request("cards.status");
    for (const Json::Value& d : status["doors"]) {
      if (d["data_id"].asUInt() == data_id) return d;
    }
    return Json::Value();
  }

  Json::Value SimState(unsigned int data_id) { return lines_->Sim(data_id, "state"); }
  int Requested(unsigned int data_id, std::int64_t card_id) {
    return SimState(data_id)["card_requests_by_id"][std::to_string(card_id)].asInt();
  }

  // `qelhost cards --socket ... ARGS`: its exit code and output.
  int CardsCli(const std::vector<std::string>& args, std::string& out, int timeout_s = 120) {
    std::vector<std::string> argv = {"cards", "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return QelhostCli(argv, out, timeout_s);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::unique_ptr<card_lines::CardLines> lines_;
};

// Every controller ends holding its door's wanted cards, the two lines
// syncing side by side; a changed file then sends its changes and nothing
// else.
TEST_F(CardsEndToEnd, ImportedCardsReachEveryControllerAndAChangedFileSendsOnlyItsChanges) {
  constexpr int kCards = 200;
  constexpr std::int64_t kFirst = 1000000;
  const std::vector<unsigned int> doors = {17, 18, 19};
  StartLines({{{17, 5, 1}, {18, 6, 2}}, {{19, 5, 3}}});

  std::string out;
  const std::string file =
      WriteFile("cards.csv", card_lines::CsvFile(card_lines::NumberedCards(kFirst, kCards, kEndDate)));
  ASSERT_EQ(CardsCli({"import", file}, out), 0) << out;
  const Json::Value started = SyncAndWait(2 * kCards * kCardMs + kSettleMs);
  EXPECT_EQ(started["total"].asInt(), 3 * kCards) << CompactJson(started);
  for (const unsigned int door : doors) {
    const CardList wanted = lines_->WantedCards(door);
    EXPECT_EQ(wanted.size(), static_cast<std::size_t>(kCards)) << door;
    EXPECT_TRUE(lines_->SimCards(door) == wanted) << "door " << door;
    EXPECT_EQ(SimState(door)["card_requests"].asInt(), kCards) << door;
    const Json::Value status = DoorStatus(door);
    EXPECT_EQ(status["acknowledged"].asInt(), kCards) << CompactJson(status);
    EXPECT_EQ(status["pending"].asInt(), 0) << CompactJson(status);
    EXPECT_EQ(status["last_sync_result"].asString(), "done") << CompactJson(status);
  }

  // The whole list again, its first 5 gone, the next 2 with a new end date
  // and 10 new ones: --replace makes the missing ones absent.
  std::vector<card_lines::ImportRow> changed = card_lines::NumberedCards(kFirst + 5, kCards - 5 + 10, kEndDate);
  changed[0].end_date = changed[1].end_date = "2031-01-15";
  const Json::Value imported = Import(changed, true);
  ASSERT_TRUE(imported["ok"].asBool()) << CompactJson(imported);
  EXPECT_EQ(imported["added"].asInt(), 3 * 10);
  EXPECT_EQ(imported["changed"].asInt(), 3 * 2);
  EXPECT_EQ(imported["removed"].asInt(), 3 * 5);
  const Json::Value diff = Request("cards.diff");
  ASSERT_EQ(diff["doors"].size(), doors.size()) << CompactJson(diff);
  for (const Json::Value& d : diff["doors"]) {
    EXPECT_EQ(d["add"].size(), 10u) << CompactJson(d);
    EXPECT_EQ(d["change"].size(), 2u) << CompactJson(d);
    EXPECT_EQ(d["delete"].size(), 5u) << CompactJson(d);
    EXPECT_EQ(d["delete"][0]["card_id"].asInt64(), kFirst) << CompactJson(d);
  }
  EXPECT_EQ(SyncAndWait(2 * 17 * kCardMs + kSettleMs)["total"].asInt(), 3 * 17);
  for (const unsigned int door : doors) {
    const CardList held = lines_->SimCards(door);
    EXPECT_TRUE(held == lines_->WantedCards(door)) << "door " << door;
    EXPECT_EQ(held.size(), static_cast<std::size_t>(kCards + 5));
    EXPECT_EQ(held.count(kFirst), 0u);
    EXPECT_EQ(held.at(kFirst + 5).end_date, "2031-01-15");
    EXPECT_EQ(SimState(door)["card_requests"].asInt(), kCards + 17) << door;
    // A removed card was added and deleted, a changed one added twice, an
    // untouched one sent once.
    EXPECT_EQ(Requested(door, kFirst), 2);
    EXPECT_EQ(Requested(door, kFirst + 5), 2);
    EXPECT_EQ(Requested(door, kFirst + 7), 1);
    EXPECT_EQ(Requested(door, kFirst + kCards), 1);
  }
  EXPECT_EQ(StopRunner(), 0);
}

// A file with errors changes nothing and names each error's line and field;
// a dry run changes nothing either; a file of 100,000 cards fits the
// control socket's request line.
TEST_F(CardsEndToEnd, AnImportIsAllOrNothingAndAHundredThousandCardsFitOneRequest) {
  StartLines({{{17, 5, 1}}});
  std::vector<card_lines::ImportRow> rows = card_lines::NumberedCards(6000000, 4, kEndDate);
  rows[1].end_date = "2025-02-30";
  rows[2].doors = "17;99";
  rows[3].card_id = 16777216;  // a warning only: swipes report 24 bits
  Json::Value reply = Import(rows, false);
  EXPECT_FALSE(reply["ok"].asBool()) << CompactJson(reply);
  std::vector<std::pair<int, std::string>> errors;
  for (const Json::Value& e : reply["errors"]) errors.emplace_back(e["line"].asInt(), e["field"].asString());
  // The header is line 1.
  EXPECT_EQ(errors, (std::vector<std::pair<int, std::string>>{{3, "end_date"}, {4, "doors"}})) << CompactJson(reply);
  ASSERT_EQ(reply["warnings"].size(), 1u) << CompactJson(reply);
  EXPECT_EQ(reply["warnings"][0]["line"].asInt(), 5);
  EXPECT_EQ(reply["warnings"][0]["field"].asString(), "card_id");
  EXPECT_EQ(DoorStatus(17)["wanted"].asInt(), 0);

  const std::vector<card_lines::ImportRow> many = card_lines::NumberedCards(1, 100000, kEndDate);
  Json::Value request(Json::objectValue);
  request["text"] = card_lines::CsvFile(many);
  request["dry_run"] = true;
  reply = Request("cards.import", request);
  EXPECT_TRUE(reply["ok"].asBool()) << CompactJson(reply).substr(0, 2000);
  EXPECT_EQ(reply["added"].asInt(), 100000);
  EXPECT_EQ(DoorStatus(17)["wanted"].asInt(), 0) << "a dry run changed the ledger";
  std::string out;
  const std::string file = WriteFile("many.jsonl", [&] {
    std::string text;
    for (const card_lines::ImportRow& r : many) {
      text += "{\"card_id\":" + std::to_string(r.card_id) + ",\"card_number\":\"" + r.number + "\",\"end_date\":\"" +
              r.end_date + "\",\"doors\":[17]}\n";
    }
    return text;
  }());
  ASSERT_EQ(CardsCli({"import", file}, out), 0) << out;
  EXPECT_EQ(DoorStatus(17)["wanted"].asInt(), 100000);
  EXPECT_EQ(DoorStatus(17)["pending"].asInt(), 100000);
  EXPECT_EQ(StopRunner(), 0);
}

// A runner killed in the middle of a sync carries it on when it starts
// again, and sends none of the cards its ledger had acknowledged.
TEST_F(CardsEndToEnd, ASyncKilledMidwayCompletesAfterTheRestartWithoutResendingAcknowledgedCards) {
  constexpr int kCards = 40;
  constexpr std::int64_t kFirst = 2000000;
  StartLines({{{17, 5, 1}}});
  ASSERT_TRUE(Import(card_lines::NumberedCards(kFirst, kCards, kEndDate), false)["ok"].asBool());
  ASSERT_TRUE(Request("cards.sync")["ok"].asBool());
  ASSERT_TRUE(Until([&] { return SimState(17)["card_requests"].asInt() >= 12; }, kCards * kCardMs + kSettleMs));
  runner_->Signal(SIGKILL);
  int status = -1;
  ASSERT_TRUE(runner_->Wait(10000, status));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  runner_.reset();

  std::set<std::int64_t> acknowledged;
  {
    qelhost::CardLedger ledger(bench_->data_dir() + "/" + qelhost::kEventDatabase);
    for (const qelhost::LedgerRow& row : ledger.Rows(17u, "acknowledged")) acknowledged.insert(row.card.id);
  }
  const int requested_at_kill = SimState(17)["card_requests"].asInt();
  // What the controller acknowledged and the ledger did not yet hold is at
  // most the request in flight and the one queued behind it.
  EXPECT_GE(acknowledged.size() + 2, static_cast<std::size_t>(requested_at_kill));
  EXPECT_LT(acknowledged.size(), static_cast<std::size_t>(kCards));

  StartRunner();
  ASSERT_TRUE(Until([&] { return DoorStatus(17)["pending"].asInt() == 0 && !lines_->SyncRunning(); },
                    kCards * kCardMs + kSettleMs))
      << CompactJson(DoorStatus(17));
  EXPECT_TRUE(lines_->SimCards(17) == lines_->WantedCards(17));
  EXPECT_EQ(lines_->SimCards(17).size(), static_cast<std::size_t>(kCards));
  const Json::Value by_id = SimState(17)["card_requests_by_id"];
  for (const std::int64_t id : acknowledged) EXPECT_EQ(by_id[std::to_string(id)].asInt(), 1) << "card " << id;
  EXPECT_LE(SimState(17)["card_requests"].asInt(), kCards + 2);
  EXPECT_EQ(DoorStatus(17)["last_sync_result"].asString(), "done") << CompactJson(DoorStatus(17));
  EXPECT_EQ(StopRunner(), 0);
}

// Refused cards end refused and unanswered ones unknown, and the sync says
// so by its exit code; the next sync tries them again.
TEST_F(CardsEndToEnd, RefusedAndUnansweredCardsFailTheSyncAndTheNextSyncTakesThem) {
  constexpr std::int64_t kFirst = 3000000;
  StartLines({{{17, 5, 1}}});
  std::string out;
  const std::string file = WriteFile("cards.csv", card_lines::CsvFile(card_lines::NumberedCards(kFirst, 6, kEndDate)));
  ASSERT_EQ(CardsCli({"import", file}, out), 0) << out;

  // The first two requests refused: the other four are held.
  ASSERT_TRUE(lines_->Sim(17, "cards refuse 2")["ok"].asBool());
  EXPECT_EQ(CardsCli({"sync", "--quiet"}, out), 1) << out;
  Json::Value status = DoorStatus(17);
  EXPECT_EQ(status["refused"].asInt(), 2) << CompactJson(status);
  EXPECT_EQ(status["acknowledged"].asInt(), 4) << CompactJson(status);
  EXPECT_EQ(status["last_sync_result"].asString(), "failed") << CompactJson(status);
  EXPECT_EQ(lines_->SimCards(17).size(), 4u);
  EXPECT_EQ(lines_->SimCards(17).count(kFirst), 0u);

  // Unanswered: both are tried again until the retries are used up.
  ASSERT_TRUE(lines_->Sim(17, "cards ignore")["ok"].asBool());
  EXPECT_EQ(CardsCli({"sync", "--quiet"}, out), 1) << out;
  status = DoorStatus(17);
  EXPECT_EQ(status["unknown"].asInt(), 2) << CompactJson(status);
  EXPECT_EQ(status["refused"].asInt(), 0) << CompactJson(status);
  EXPECT_GE(Requested(17, kFirst), 3) << "refused once, then sent and retried";
  EXPECT_EQ(Requested(17, kFirst + 2), 1) << "an acknowledged card is not sent again";

  ASSERT_TRUE(lines_->Sim(17, "cards normal")["ok"].asBool());
  EXPECT_EQ(CardsCli({"sync"}, out), 0) << out;
  EXPECT_TRUE(lines_->SimCards(17) == lines_->WantedCards(17));
  EXPECT_EQ(lines_->SimCards(17).size(), 6u);
  status = DoorStatus(17);
  EXPECT_EQ(status["pending"].asInt(), 0) << CompactJson(status);
  EXPECT_EQ(status["last_sync_result"].asString(), "done") << CompactJson(status);

  // One card through the same ledger, synced as it goes.
  EXPECT_EQ(CardsCli({"add", "7000", "0000007000", "2030-06-30"}, out), 0) << out;
  EXPECT_EQ(lines_->SimCards(17).at(7000), (card_lines::Card{"0000007000", "2030-06-30"}));
  EXPECT_EQ(CardsCli({"delete", "7000"}, out), 0) << out;
  EXPECT_EQ(lines_->SimCards(17).count(7000), 0u);
  EXPECT_EQ(StopRunner(), 0);
}

// The requests the simulator received, oldest first.
std::vector<std::string> Received(const Json::Value& state) {
  std::vector<std::string> out;
  for (const Json::Value& r : state["received"]) out.push_back(r.asString());
  return out;
}

bool IsCardRequest(const std::string& request) {
  return request.rfind("ADDLST", 0) == 0 || request.rfind("DELLST", 0) == 0;
}

// Swipes made while cards go out are all stored, and the readout each
// starts runs whole in its round: from the poll that finds the record to
// the last acknowledgement no card request comes between.
TEST_F(CardsEndToEnd, SwipesDuringASyncAreAllStoredAndNoCardRequestCutsIntoTheirReadout) {
  constexpr int kCards = 40;
  constexpr int kSwipes = 3;
  constexpr unsigned int kFirstSwipe = 4000000;
  StartLines({{{17, 5, 1}}});
  ASSERT_TRUE(Import(card_lines::NumberedCards(5000000, kCards, kEndDate), false)["ok"].asBool());
  ASSERT_TRUE(Request("cards.sync")["ok"].asBool());
  auto stored = [&](unsigned int card) {
    for (const qelhost::StoredEvent& r : Rows()) {
      if (r.Reason == kSwipe && r.CardNo == std::to_string(card)) return true;
    }
    return false;
  };
  for (int k = 0; k < kSwipes; ++k) {
    const unsigned int card = kFirstSwipe + static_cast<unsigned int>(k);
    ASSERT_TRUE(Until([&] { return SimState(17)["card_requests"].asInt() >= 4 + 8 * k; }, kSettleMs));
    ASSERT_TRUE(lines_->SyncRunning()) << "the sync ended before swipe " << k;
    ASSERT_TRUE(lines_->Sim(17, "swipe 0 " + std::to_string(card))["ok"].asBool());
    ASSERT_TRUE(Until([&] { return stored(card); }, kSettleMs)) << "swipe " << k;
    const std::vector<std::string> received = Received(SimState(17));
    const auto getinf = std::find(received.rbegin(), received.rend(), "GETINF");
    ASSERT_NE(getinf, received.rend()) << "no readout seen for swipe " << k;
    const auto poll = std::find(getinf, received.rend(), "POLL");
    ASSERT_NE(poll, received.rend());
    const auto last_ack = std::find(received.rbegin(), getinf, "ACK");
    ASSERT_NE(last_ack, getinf) << "the readout did not end";
    // From the poll to the readout's last acknowledgement, oldest first.
    const std::vector<std::string> readout(poll.base() - 1, last_ack.base());
    EXPECT_EQ(std::count_if(readout.begin(), readout.end(), IsCardRequest), 0)
        << "swipe " << k << ": " << ::testing::PrintToString(readout);
    EXPECT_TRUE(std::any_of(received.begin(), poll.base() - 1, IsCardRequest))
        << "no card went out before swipe " << k << "'s readout: " << ::testing::PrintToString(received);
  }
  ASSERT_TRUE(Until([&] { return !lines_->SyncRunning(); }, kCards * kCardMs + kSettleMs));
  for (int k = 0; k < kSwipes; ++k) EXPECT_TRUE(stored(kFirstSwipe + static_cast<unsigned int>(k))) << k;
  EXPECT_TRUE(lines_->SimCards(17) == lines_->WantedCards(17));
  EXPECT_EQ(StopRunner(), 0);
}

// `qelhost door open` waits for the controller: acknowledged is 0, refused
// or unanswered 1; each opening is in the audit trail with its outcome and
// who asked. One round a minute, so that a fault meets the opening and no
// poll.
TEST_F(CardsEndToEnd, DoorOpenExitsByTheControllersAnswerAndIsAudited) {
  struct Case {
    const char* fault;  // for the simulator, before the opening
    int exit_code;
    const char* shown;    // what the command says of it
    const char* audited;  // the audit entry's outcome
  };
  const Case cases[] = {
      {"fault none", 0, "door 17: acknowledged", "acknowledged"},
      {"fault wrong-ack 1", 1, "door 17: refused", "refused"},
      {"fault silence 1", 1, "door 17: no answer", "unknown"},
      {"fault none", 0, "door 17: acknowledged", "acknowledged"},
  };
  StartLines({{{17, 5, 1}}}, 60000);
  for (const Case& c : cases) {
    ASSERT_TRUE(lines_->Sim(17, c.fault)["ok"].asBool()) << c.fault;
    std::string out;
    EXPECT_EQ(QelhostCli({"door", "--socket", socket_, "open", "17"}, out), c.exit_code) << c.fault << ": " << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.fault << ": " << out;
    ASSERT_TRUE(lines_->Sim(17, "fault none")["ok"].asBool());
  }
  std::string out;
  ASSERT_EQ(QelhostCli({"audit", "--config", config_, "--door", "17", "--format", "jsonl"}, out), 0) << out;
  std::vector<std::string> outcomes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const Json::Value entry = e2e::ParseJson(line);
    if (entry["action"].asString() != "door open") continue;
    outcomes.push_back(entry["outcome"].asString());
    EXPECT_EQ(entry["user"].asString(), Me()) << line;
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.audited);
  EXPECT_EQ(outcomes, expected) << out;
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace cards_e2e
