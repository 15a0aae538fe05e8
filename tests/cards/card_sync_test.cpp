/*
 * Drives CardSync against a real SQLite ledger file and a scripted port, and checks what was sent,
 * what the ledger recorded and what progress reported. A test writes wanted cards through its own
 * CardLedger, starts a sync on the same file, waits for the run to end and then compares the
 * port's list of requests with the ledger rows. The sync works in the background, so the tests
 * poll with WaitUntil, and they hold and release the port to freeze a run at a known point. Ports
 * are declared before the syncs that use them, so that a port is still there when its sync stops.
 */
#include "cards/card_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cards/card_ledger.h"
#include "tests/cards/fake_card_port.h"
#include "tests/cards/fake_card_requests.h"
#include "tests/support/event_database.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qelhost {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Pauses short enough for a test, long enough to measure against.
SyncTiming QuickTiming() {
  // Two pauses mean at most three requests for a card in a run: the first and one after each
  // pause. The stop wait is long so that a stop in these tests ends because the port answered and
  // not because time ran out; the test that needs the opposite shortens it.
  SyncTiming timing;
  timing.retry_after = {milliseconds(30), milliseconds(60)};
  timing.stop_wait = std::chrono::seconds(30);
  return timing;
}

// Each test gets a fresh fixture, and so its own directory, database and empty ledger tables.
class CardSyncTest : public ::testing::Test {
 protected:
  // The body can use file_ because dir_ and file_ are initialised first. The event database is
  // made before the ledger opens the same file and adds its tables to it.
  CardSyncTest() {
    CreateEventDatabase(file_);
    ledger_ = std::make_unique<CardLedger>(file_);
    ledger_->MakeTables();
  }

  // The door keeps plain pointers to the fixture's cards_ and to the caller's port, so both must
  // outlive any sync built from it.
  SyncDoor Door(unsigned int data_id, const std::string& port, FakeCardPort& line) {
    return SyncDoor{data_id, port, &cards_, &line};
  }

  // Present cards `ids` at `door`, each numbered after its id.
  void Want(unsigned int door, std::vector<std::int64_t> ids) {
    // Card 3 gets the number N3, so its request reads "add 3 N3 2025-06-30" and a test can tell an
    // old number from a changed one.
    for (std::int64_t id : ids) ledger_->Add(CardEntry{id, "N" + std::to_string(id), "2025-06-30"}, {door});
  }
  // Cards `ids` at `door` as a run long ago left them: acknowledged.
  void Acknowledged(unsigned int door, std::vector<std::int64_t> ids) {
    Want(door, ids);
    for (std::int64_t id : ids) {
      // The row's own card is recorded as the one sent, so what the door was told equals what is
      // wanted and nothing is pending. The outcome comes second because it answers that sending.
      ledger_->RecordSent(door, id, ToldAction::kAdd, ledger_->Row(door, id)->card);
      ledger_->RecordOutcome(door, id, TellOutcome::kAcknowledged);
    }
  }

  // A sync of door 17 alone on `port`, started, with the port holding the
  // first two requests unanswered.
  std::unique_ptr<CardSync> StartWithTwoHeld(FakeCardPort& port) {
    // The hold has to be in place before Start, or the port could answer the first cards before
    // the test looks. Held jobs stay in the queue, which is why Waiting reaches 2. The caller must
    // call Release for the run to go on.
    port.HoldAfter(0);
    auto sync = std::make_unique<CardSync>(file_, std::vector<SyncDoor>{Door(17, "/dev/ttyS1", port)}, QuickTiming());
    sync->Start({17}, false);
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // pointer.
    EXPECT_TRUE(WaitUntil([&] { return port.Waiting() == 2; }));
    return sync;
  }

  // Gives nullopt for a door the sync has no progress for. Tests that dereference the result
  // directly do so for a door that Start has just taken up.
  static std::optional<DoorSyncProgress> ProgressOf(const CardSync& sync, unsigned int door) {
    for (const DoorSyncProgress& p : sync.Progress()) {
      if (p.data_id == door) return p;
    }
    return std::nullopt;
  }
  // False for a door without progress, so a wait does not pass before the run exists. It is true
  // for an earlier run that ended, so a test that starts a second run must also wait for something
  // that run changes.
  static bool RunEnded(const CardSync& sync, unsigned int door) {
    const std::optional<DoorSyncProgress> p = ProgressOf(sync, door);
    return p && !p->running;
  }
  TellOutcome OutcomeOf(unsigned int door, std::int64_t id) { return ledger_->Row(door, id)->outcome; }
  std::string LastResult(unsigned int door) { return ledger_->Summary({door})[0].last_sync_result; }

  // Declaration order matters: file_ is built from dir_, and since members go in reverse order the
  // ledger is closed before the directory goes.
  TempDir dir_;
  const std::string file_ = dir_.File("QelDevice.db");
  std::unique_ptr<CardLedger> ledger_;
  FakeCardRequests cards_;
};

// Of six rows at the door only four need a request: 1, 2 and 3 to add and 8 to delete. Card 7 is
// already acknowledged, and card 9 was removed before the door ever heard of it.
TEST_F(CardSyncTest, SendsEachPendingChangeOnceAndRecordsItsOutcomeAndTheRunsResult) {
  Want(17, {1, 2, 3});
  Acknowledged(17, {7, 8});
  ledger_->Remove(8, {17});  // told of, so it is deleted
  ledger_->Add(CardEntry{9, "N9", "2025-06-30"}, {17});
  ledger_->Remove(9, {17});  // never told of: nothing to do
  FakeCardPort port;
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port)}, QuickTiming());

  // An empty door list asks for all the doors the sync was given.
  EXPECT_THAT(sync.Start({}, false), ElementsAre(17));
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));

  std::vector<std::string> inputs;
  for (const FakeCardPort::Sent& sent : port.SentRequests()) {
    inputs.push_back(sent.input);
    EXPECT_EQ(sent.report_code, cards_.Report().code);
  }
  // The whole list is compared in order, so a card sent twice or a request for card 7 or 9 would
  // fail here.
  EXPECT_THAT(inputs, ElementsAre("add 1 N1 2025-06-30", "add 2 N2 2025-06-30", "add 3 N3 2025-06-30", "delete 8"));
  for (std::int64_t id : {1, 2, 3, 8}) EXPECT_EQ(OutcomeOf(17, id), TellOutcome::kAcknowledged) << id;
  EXPECT_EQ(ledger_->Row(17, 8)->told, ToldAction::kDelete);
  EXPECT_TRUE(ledger_->Pending(17).empty());
  const DoorSyncProgress p = *ProgressOf(sync, 17);
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(p.done, 4u);
  EXPECT_EQ(p.acknowledged, 4u);
  EXPECT_EQ(p.refused + p.unknown, 0u);
  EXPECT_LE(p.started, std::chrono::steady_clock::now());
  EXPECT_EQ(LastResult(17), sync_result::kDone);
  EXPECT_EQ(ledger_->Summary({17})[0].last_sync_ended.size(), 19u);
  // Reads the run's stored row directly with SQL, so the totals are checked in the file as well as
  // in the progress held in memory.
  EXPECT_EQ(SqlFile(file_).Scalar("SELECT total || '/' || acknowledged FROM door_card_sync"), "4/4");
  // A finished run must not be listed as unfinished, or Resume would take it up again.
  EXPECT_TRUE(ledger_->UnfinishedSyncRuns().empty());
}

// MaxInHand counts the running job together with the queued ones, so 2 means one at work and one
// ready behind it. Five cards are enough for the queue to be refilled several times.
TEST_F(CardSyncTest, KeepsOneRequestQueuedBehindTheOneThePortRuns) {
  Want(17, {1, 2, 3, 4, 5});
  FakeCardPort port;
  const std::unique_ptr<CardSync> held = StartWithTwoHeld(port);
  CardSync& sync = *held;
  port.Release();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));
  EXPECT_EQ(port.MaxInHand(), 2u);
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2, 3, 4, 5));
}

// Doors 17 and 18 share one port and must alternate there, giving 1, 11, 2, 12, 3, 13, while door
// 19 has a port to itself.
TEST_F(CardSyncTest, DoorsOfOnePortTakeTurnsAndTwoPortsRunAtOnce) {
  Want(17, {1, 2, 3});
  Want(18, {11, 12, 13});
  Want(19, {21, 22});
  FakeCardPort shared_port;
  FakeCardPort own_port;
  shared_port.HoldAfter(0);
  own_port.HoldAfter(0);
  CardSync sync(
      file_,
      {Door(17, "/dev/ttyS1", shared_port), Door(18, "/dev/ttyS1", shared_port), Door(19, "/dev/ttyS2", own_port)},
      QuickTiming());
  EXPECT_THAT(sync.Start({}, false), ElementsAre(17, 18, 19));
  // Both ports hold their first requests before either answers one.
  ASSERT_TRUE(WaitUntil([&] { return shared_port.Waiting() == 2 && own_port.Waiting() == 2; }));
  shared_port.Release();
  own_port.Release();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17) && RunEnded(sync, 18) && RunEnded(sync, 19); }));
  EXPECT_THAT(shared_port.SentCards(), ElementsAre(1, 11, 2, 12, 3, 13));
  EXPECT_THAT(own_port.SentCards(), ElementsAre(21, 22));
  EXPECT_LE(shared_port.MaxInHand(), 2u);
}

// Covers both ways of getting no outcome: card 1 is reported as -1 twice and then 1, while card 2
// gets nullopt at every attempt. Both are tried again until an answer comes or the two pauses are
// used up.
TEST_F(CardSyncTest, UnansweredRequestsAreTriedAgainAfterTheirPausesWhileOtherCardsGoOn) {
  Want(17, {1, 2, 3, 4});
  // Card 1 is answered at its third request; card 2 never (the port could
  // not run it); the others at once.
  FakeCardPort port([](std::int64_t card, int attempt) -> std::optional<std::int32_t> {
    if (card == 1) return attempt < 3 ? -1 : 1;
    if (card == 2) return std::nullopt;
    return 1;
  });
  // Pauses far longer than recording an outcome takes, even under an
  // emulator, so that the other cards' turns fall inside them.
  SyncTiming timing = QuickTiming();
  timing.retry_after = {milliseconds(1000), milliseconds(2000)};
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port)}, timing);
  sync.Start({17}, false);
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));

  std::vector<FakeCardPort::Clock::time_point> card1;
  std::vector<std::int64_t> order;
  for (const FakeCardPort::Sent& sent : port.SentRequests()) {
    order.push_back(sent.card);
    if (sent.card == 1) card1.push_back(sent.at);
  }
  ASSERT_EQ(card1.size(), 3u);
  // These are lower bounds only, as a slow machine may make a gap longer but the sync must not
  // make it shorter.
  EXPECT_GE(card1[1] - card1[0], milliseconds(1000));
  EXPECT_GE(card1[2] - card1[1], milliseconds(2000));
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 3);  // the first request and one per pause
  EXPECT_EQ(std::count(order.begin(), order.end(), 3), 1);
  // Cards 3 and 4 went out while card 1 waited.
  EXPECT_LT(std::find(order.begin(), order.end(), 4) - order.begin(),
            std::find(order.begin() + 1, order.end(), 1) - order.begin());

  EXPECT_EQ(OutcomeOf(17, 1), TellOutcome::kAcknowledged);
  EXPECT_EQ(ledger_->Row(17, 1)->attempts, 3);
  EXPECT_EQ(OutcomeOf(17, 2), TellOutcome::kUnknown);
  EXPECT_EQ(ledger_->Row(17, 2)->attempts, 3);
  const DoorSyncProgress p = *ProgressOf(sync, 17);
  // A card given up as unknown still counts as done: 3 acknowledged (1, 3 and 4) and 1 unknown
  // make 4. That one unknown card is enough for the run's result to be kFailed.
  EXPECT_EQ(p.done, 4u);
  EXPECT_EQ(p.acknowledged, 3u);
  EXPECT_EQ(p.unknown, 1u);
  EXPECT_EQ(LastResult(17), sync_result::kFailed);
  EXPECT_EQ(ledger_->Summary({17})[0].unknown, 1u);
}

// The script refuses card 1 every time and acknowledges card 2. A refusal is an answer, so unlike
// a missing one it starts no retry.
TEST_F(CardSyncTest, ARefusedCardIsNotTriedAgainInItsRunUnlessItChanges) {
  Want(17, {1, 2});
  FakeCardPort port([](std::int64_t card, int) { return card == 1 ? 2 : 1; });
  // Card 1 is answered and card 2 is then held, which keeps the run open while the test joins it
  // twice.
  port.HoldAfter(1);
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port)}, QuickTiming());
  sync.Start({17}, false);
  ASSERT_TRUE(WaitUntil([&] { return ProgressOf(sync, 17)->refused == 1; }));
  EXPECT_EQ(OutcomeOf(17, 1), TellOutcome::kRefused);

  // Joining the run brings the refused card back only once it changed.
  EXPECT_THAT(sync.Start({17}, false), ElementsAre(17));
  EXPECT_EQ(ProgressOf(sync, 17)->total, 2u);
  ledger_->Add(CardEntry{1, "M1", "2025-06-30"}, {17});
  sync.Start({17}, false);
  // The changed card joins as a further piece of work, so the total goes from 2 to 3 and card 1
  // ends up counted twice among the refused.
  EXPECT_EQ(ProgressOf(sync, 17)->total, 3u);
  port.Release();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2, 1));
  EXPECT_EQ(port.SentRequests()[2].input, "add 1 M1 2025-06-30");
  EXPECT_EQ(ProgressOf(sync, 17)->refused, 2u);
  EXPECT_EQ(LastResult(17), sync_result::kFailed);

  // The next run tries it again.
  sync.Start({17}, false);
  // The size check is needed because the run before has already ended, and RunEnded alone could
  // pass on its state.
  ASSERT_TRUE(WaitUntil([&] { return port.SentCards().size() == 4 && RunEnded(sync, 17); }));
  EXPECT_EQ(port.SentCards().back(), 1);
}

// Cards 1 to 4 are acknowledged, 5 and 6 are sent but unanswered and 7 to 10 are untouched when
// the first sync goes. The second must send 5 to 10, since the ledger cannot tell whether 5 and 6
// arrived.
TEST_F(CardSyncTest, ARunStoppedHalfWayIsCarriedOnWithoutSendingAcknowledgedCardsAgain) {
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Want(17, ids);
  ledger_->BeginSyncRun(18);  // a door whose unfinished run has nothing left
  SyncTiming quick_stop = QuickTiming();
  // The port will not answer while the sync stops, so a short wait lets the destructor give up on
  // it soon.
  quick_stop.stop_wait = milliseconds(20);
  auto first_port = std::make_unique<FakeCardPort>();
  first_port->HoldAfter(4);
  {
    CardSync first(file_, {Door(17, "/dev/ttyS1", *first_port), Door(18, "/dev/ttyS1", *first_port)}, quick_stop);
    first.Start({17}, false);
    ASSERT_TRUE(WaitUntil([&] { return ProgressOf(first, 17)->acknowledged == 4 && first_port->Waiting() == 2; }));
  }  // stopped with two requests in the port that it never answered
  EXPECT_THAT(ledger_->UnfinishedSyncRuns(), ElementsAre(17, 18));
  // The sending is recorded before the answer comes, so a request cut off by a stop remains
  // visible in the ledger.
  EXPECT_EQ(OutcomeOf(17, 5), TellOutcome::kSent);
  // The port calls the callbacks of the gone sync here, or while it is destroyed, so those
  // callbacks must not rely on the sync still existing.
  first_port->Release();  // their answers come after the sync is gone
  first_port.reset();

  FakeCardPort second_port;
  CardSync second(file_, {Door(17, "/dev/ttyS1", second_port), Door(18, "/dev/ttyS1", second_port)}, QuickTiming());
  // Door 18 has nothing left to send, so its run is closed as stopped and not returned, and it
  // gets no progress entry. That also leaves nothing for the second Resume below.
  EXPECT_THAT(second.Resume(), ElementsAre(17));
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(second, 17); }));
  EXPECT_THAT(second_port.SentCards(), ElementsAre(5, 6, 7, 8, 9, 10));
  for (std::int64_t id : ids) EXPECT_EQ(OutcomeOf(17, id), TellOutcome::kAcknowledged) << id;
  EXPECT_EQ(ProgressOf(second, 17)->total, 6u);
  EXPECT_EQ(LastResult(17), sync_result::kDone);
  EXPECT_EQ(LastResult(18), sync_result::kStopped);
  EXPECT_FALSE(ProgressOf(second, 18));
  EXPECT_TRUE(second.Resume().empty());
}

// The unfinished run in the ledger is taken up by Start before Resume is called. Resume must then
// neither send its cards a second time nor mark the live run as stopped.
TEST_F(CardSyncTest, ResumeLeavesARunThatAStartTookUpAlone) {
  Want(17, {1, 2, 3});
  ledger_->BeginSyncRun(17);
  FakeCardPort port;
  const std::unique_ptr<CardSync> held = StartWithTwoHeld(port);
  EXPECT_TRUE(held->Resume().empty());
  EXPECT_EQ(LastResult(17), sync_result::kRunning);
  port.Release();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(*held, 17); }));
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2, 3));
  EXPECT_EQ(LastResult(17), sync_result::kDone);
}

// Stop waits for the two requests in the port, so cards 1 and 2 get their outcomes while 3 to 5
// stay untold and the run stays unfinished.
TEST_F(CardSyncTest, StopRecordsWhatThePortHoldsAndSendsNothingMore) {
  Want(17, {1, 2, 3, 4, 5});
  FakeCardPort port;
  const std::unique_ptr<CardSync> held = StartWithTwoHeld(port);
  CardSync& sync = *held;
  // Released once the sync is stopping: a stopping sync starts nothing.
  std::thread release([&] {
    WaitUntil([&] { return sync.Start({17}, false).empty(); });
    port.Release();
  });
  sync.Stop();
  release.join();
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2));
  EXPECT_EQ(OutcomeOf(17, 1), TellOutcome::kAcknowledged);
  EXPECT_EQ(OutcomeOf(17, 2), TellOutcome::kAcknowledged);
  EXPECT_EQ(ledger_->Row(17, 3)->told, ToldAction::kNothing);
  EXPECT_FALSE(ProgressOf(sync, 17)->running);
  EXPECT_EQ(ProgressOf(sync, 17)->acknowledged, 2u);
  EXPECT_THAT(ledger_->UnfinishedSyncRuns(), ElementsAre(17));  // for the next start
}

// A plain start finds nothing to send, while the same start with true sends both acknowledged
// cards.
TEST_F(CardSyncTest, SendingEverythingAgainResendsAcknowledgedCardsOnce) {
  Acknowledged(17, {1, 2});
  Acknowledged(18, {3});
  FakeCardPort port;
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port), Door(18, "/dev/ttyS1", port)}, QuickTiming());
  sync.Start({17}, false);
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));
  EXPECT_TRUE(port.SentCards().empty());
  sync.Start({17}, true);
  // The empty run before already counts as ended, so the wait also asks for two cards done.
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17) && ProgressOf(sync, 17)->done == 2; }));
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2));
  // The mark is cleared once the card was sent again, or each later run would resend it.
  EXPECT_FALSE(ledger_->Row(17, 1)->resend);
  EXPECT_TRUE(ledger_->Pending(17).empty());
  EXPECT_FALSE(ProgressOf(sync, 18));  // the other door was not asked
}

// Cards 1 and 2 are already in the port when the ledger changes, and card 3 is not. The removal of
// 3 therefore takes effect and lowers the total from 3 to 2, while card 2 goes out as N2.
TEST_F(CardSyncTest, ASendTakesTheRowAsItIsWhenItsTurnComes) {
  Want(17, {1, 2, 3});
  FakeCardPort port;
  const std::unique_ptr<CardSync> held = StartWithTwoHeld(port);
  CardSync& sync = *held;
  ledger_->Remove(3, {17});                              // never told: nothing left to send
  ledger_->Add(CardEntry{2, "M2", "2025-06-30"}, {17});  // already sent as it was
  port.Release();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));
  EXPECT_THAT(port.SentCards(), ElementsAre(1, 2));
  EXPECT_EQ(ProgressOf(sync, 17)->total, 2u);
  EXPECT_EQ(ProgressOf(sync, 17)->done, 2u);
  // The controller holds card 2 with its old number: still a change to make.
  ASSERT_EQ(ledger_->Pending(17).size(), 1u);
  // The acknowledgement covers N2 and not M2, so the row needs a change and not a first add.
  EXPECT_EQ(PendingOf(ledger_->Pending(17)[0]), PendingChange::kChange);
}

// Progress must not run ahead of the ledger, or a stop at that moment would lose an outcome
// already shown as counted.
TEST_F(CardSyncTest, AnOutcomeCountsOnlyOnceTheLedgerHoldsIt) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 40; ++id) ids.push_back(id);
  Want(17, ids);
  FakeCardPort port;
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port)}, QuickTiming());
  SqlFile sql(file_);
  sync.Start({17}, false);
  bool ended = false;
  while (!ended) {
    // Progress is read before the table. The recorded count only grows, so a later count can be
    // higher but not lower; in the other order an outcome recorded between the two reads could
    // fail the check.
    const DoorSyncProgress p = *ProgressOf(sync, 17);
    ended = !p.running;
    const auto recorded =
        std::stoul(*sql.Scalar("SELECT COUNT(*) FROM door_card_ledger WHERE outcome = 'acknowledged'"));
    ASSERT_GE(recorded, p.acknowledged);
    EXPECT_LE(p.done, p.total);
  }
  EXPECT_EQ(ProgressOf(sync, 17)->acknowledged, ids.size());
}

TEST_F(CardSyncTest, DoorsItWasNotGivenAreLeftOut) {
  Want(17, {1});
  Want(30, {2});
  FakeCardPort port;
  CardSync sync(file_, {Door(17, "/dev/ttyS1", port)}, QuickTiming());
  // Door 30 has a card waiting in the ledger but is not among the sync's doors, and 17 is named
  // twice but taken up once.
  EXPECT_THAT(sync.Start({30, 17, 17}, false), ElementsAre(17));
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(sync, 17); }));
  EXPECT_THAT(port.SentCards(), Not(Contains(2)));
  EXPECT_EQ(sync.Progress().size(), 1u);
  sync.Stop();
  // A stopped sync stays stopped: a later Start takes up no doors.
  EXPECT_TRUE(sync.Start({17}, false).empty());
}

}  // namespace
}  // namespace qelhost
