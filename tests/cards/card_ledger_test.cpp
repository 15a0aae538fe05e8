/*
 * Checks the ledger that keeps, for each door and card, what is wanted and what the controller was
 * last told, with the outcome of that telling. Import, Add and Remove set the wanted side;
 * RecordSent followed by RecordOutcome sets the told side; PendingOf compares the two to find what
 * a sync still has to send. Rows, Pending and Summary read the result back. The fixture gives each
 * of its tests a fresh database with the tables made, while the plain tests cover the comparison,
 * the texts and the making and versioning of tables without it.
 */
#include "cards/card_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "cards/ledger_table.h"
#include "cards/table_versions.h"
#include "host/local_clock.h"
#include "tests/support/event_database.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace qelhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The defaults let a test name just the id. Two calls with the same id and no more arguments give
// equal cards, so a test that wants a change passes another number or end date.
CardEntry Card(std::int64_t id, const std::string& number = "0012345678", const std::string& end = "2025-06-30") {
  return CardEntry{id, number, end};
}

// A fresh event database with the ledger's tables made.
class CardLedgerTest : public ::testing::Test {
 protected:
  // The order matters: the ledger refuses to open a file that does not exist, so the event
  // database is created first, and the tables must be there before any test reads or writes rows.
  CardLedgerTest() {
    CreateEventDatabase(file_);
    ledger_ = std::make_unique<CardLedger>(file_);
    ledger_->MakeTables();
  }

  // (door, card id, wanted) of every row.
  std::vector<std::string> Wanted() {
    std::vector<std::string> out;
    // No door and an empty state mean no filter. The tests compare the list in order, so they rely
    // on rows coming sorted by door and then by card id.
    for (const LedgerRow& row : ledger_->Rows(std::nullopt, "")) {
      out.push_back(std::to_string(row.data_id) + "/" + std::to_string(row.card.id) + " " + Text(row.wanted) + " " +
                    row.card.number + " " + row.card.end_date);
    }
    return out;
  }

  // Gives the card ids of the matching rows. A card held at two doors appears twice when no door
  // is named, since each door has its own row.
  std::vector<std::int64_t> Ids(std::optional<unsigned int> door, const std::string& state) {
    std::vector<std::int64_t> ids;
    for (const LedgerRow& row : ledger_->Rows(door, state)) ids.push_back(row.card.id);
    return ids;
  }

  // Tells the controller of `card` at `door` and takes `outcome` for it.
  void Tell(unsigned int door, const CardEntry& card, ToldAction told, TellOutcome outcome) {
    // Sending is recorded first, because it stores the action and card and counts the attempt; the
    // outcome then replaces the state of being sent.
    ledger_->RecordSent(door, card.id, told, card);
    ledger_->RecordOutcome(door, card.id, outcome);
  }

  // Declared first because file_ is built from it. Members are destroyed in reverse, so the ledger
  // is gone before its directory object.
  TempDir dir_;
  const std::string file_ = dir_.File("QelDevice.db");
  std::unique_ptr<CardLedger> ledger_;
};

// The arguments are in the order added, changed, removed, unchanged, which is how to read the bare
// numbers in the tests below.
LedgerChanges Changes(std::size_t added, std::size_t changed, std::size_t removed, std::size_t unchanged) {
  LedgerChanges c;
  c.added = added;
  c.changed = changed;
  c.removed = removed;
  c.unchanged = unchanged;
  return c;
}

// Compares the four counts one by one, so a test cannot pass with a right total that is split
// wrongly.
MATCHER_P(IsChanges, expected, "") {
  return arg.added == expected.added && arg.changed == expected.changed && arg.removed == expected.removed &&
         arg.unchanged == expected.unchanged;
}

// Each entry builds one row and states what a sync would have to do for it. An addition told with
// other card data gives a change whatever its outcome was. When a deletion was told last, a wanted
// card needs an addition even if that deletion was refused.
TEST(CardLedgerPendingOf, EveryCombinationOfWantedToldAndOutcome) {
  struct Case {
    WantedState wanted;
    ToldAction told;
    TellOutcome outcome;
    // Whether the card last told equals the card now wanted.
    bool same_card;
    bool resend;
    PendingChange expected;
  };
  using W = WantedState;
  using T = ToldAction;
  using O = TellOutcome;
  using P = PendingChange;
  const Case cases[] = {
      // Present: only an acknowledged addition of this very number and end
      // date needs nothing, and only until it is to be sent again.
      {W::kPresent, T::kNothing, O::kNone, false, false, P::kAdd},
      {W::kPresent, T::kNothing, O::kNone, false, true, P::kAdd},
      {W::kPresent, T::kAdd, O::kAcknowledged, true, false, P::kNone},
      {W::kPresent, T::kAdd, O::kAcknowledged, true, true, P::kAdd},
      {W::kPresent, T::kAdd, O::kSent, true, false, P::kAdd},
      {W::kPresent, T::kAdd, O::kRefused, true, false, P::kAdd},
      {W::kPresent, T::kAdd, O::kUnknown, true, false, P::kAdd},
      {W::kPresent, T::kAdd, O::kAcknowledged, false, false, P::kChange},
      {W::kPresent, T::kAdd, O::kSent, false, false, P::kChange},
      {W::kPresent, T::kAdd, O::kRefused, false, false, P::kChange},
      {W::kPresent, T::kAdd, O::kUnknown, false, true, P::kChange},
      {W::kPresent, T::kDelete, O::kAcknowledged, true, false, P::kAdd},
      {W::kPresent, T::kDelete, O::kRefused, false, false, P::kAdd},
      {W::kPresent, T::kDelete, O::kUnknown, true, false, P::kAdd},
      // Absent: a card never told of needs nothing; one told of needs its
      // deletion acknowledged.
      {W::kAbsent, T::kNothing, O::kNone, false, false, P::kNone},
      {W::kAbsent, T::kNothing, O::kNone, true, true, P::kNone},
      {W::kAbsent, T::kAdd, O::kAcknowledged, true, false, P::kDelete},
      {W::kAbsent, T::kAdd, O::kRefused, true, false, P::kDelete},
      {W::kAbsent, T::kAdd, O::kUnknown, false, false, P::kDelete},
      {W::kAbsent, T::kAdd, O::kSent, true, false, P::kDelete},
      {W::kAbsent, T::kDelete, O::kAcknowledged, false, false, P::kNone},
      {W::kAbsent, T::kDelete, O::kAcknowledged, false, true, P::kNone},
      {W::kAbsent, T::kDelete, O::kSent, false, false, P::kDelete},
      {W::kAbsent, T::kDelete, O::kRefused, false, false, P::kDelete},
      {W::kAbsent, T::kDelete, O::kUnknown, false, false, P::kDelete},
  };
  for (const Case& c : cases) {
    LedgerRow row;
    row.card = Card(7);
    row.wanted = c.wanted;
    row.told = c.told;
    // The other card differs in its end date alone, which is enough to count as a change. Rows
    // with nothing told get a told card too, and still expect an addition, so the told card must
    // not be looked at there.
    row.told_card = c.same_card ? row.card : Card(7, "0012345678", "2026-01-01");
    row.outcome = c.outcome;
    row.resend = c.resend;
    // Comparing the texts makes a failure print names instead of numbers. Turning one side into a
    // std::string makes the comparison go by content.
    EXPECT_EQ(Text(PendingOf(row)), std::string(Text(c.expected)))
        << Text(c.wanted) << " told " << Text(c.told) << " " << Text(c.outcome) << (c.same_card ? " same" : " other")
        << (c.resend ? " resend" : "");
  }
}

// Each outcome must survive being written as text and read again. The list is kept by hand, so a
// new outcome has to be added here to be covered.
TEST(CardLedgerTexts, OutcomesReadBackFromTheirTexts) {
  for (TellOutcome o : {TellOutcome::kNone, TellOutcome::kSent, TellOutcome::kAcknowledged, TellOutcome::kRefused,
                        TellOutcome::kUnknown}) {
    EXPECT_EQ(TellOutcomeFromText(Text(o)), o) << Text(o);
  }
  // A text that is no outcome gives an empty result, not a default outcome.
  EXPECT_FALSE(TellOutcomeFromText("acked"));
}

TEST(CardLedgerTables, EveryStatementNamesItsTableAsTheConstantsSpellIt) {
  // The double quotes are part of what is searched for, so a longer table name that merely
  // contains this one does not match.
  const std::string ledger = std::string("\"") + kLedgerTable + "\"";
  const std::string sync = std::string("\"") + kSyncTable + "\"";
  // The statements spell out the table name themselves, so renaming the constant alone, or a
  // statement alone, fails here. A new statement must be added to this list or the next to be
  // checked.
  for (const char* sql :
       {ledger_sql::kCreateLedger, ledger_sql::kSelectRows, ledger_sql::kSelectDoorRows, ledger_sql::kSelectRow,
        ledger_sql::kRowKinds, ledger_sql::kInsertPresent, ledger_sql::kSetWanted, ledger_sql::kPresentIds,
        ledger_sql::kMarkResend, ledger_sql::kRecordSent, ledger_sql::kRecordOutcome}) {
    EXPECT_THAT(sql, HasSubstr(ledger));
  }
  for (const char* sql : {ledger_sql::kCreateSync, ledger_sql::kBeginRun, ledger_sql::kEndRun,
                          ledger_sql::kUnfinishedRuns, ledger_sql::kRuns}) {
    EXPECT_THAT(sql, HasSubstr(sync));
  }
}

TEST(CardLedgerTables, AreMadeBesideTheEventRowsOfAnExistingDatabase) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  CreateEventDatabase(file);
  SqlFile sql(file);
  sql.Exec(
      "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) VALUES "
      "(17, '2024-03-05 07:08:09', 1, 0, '', 'a'), (18, NULL, 2, 3, '1234567', 'b')");
  // Taken before the ledger opens the file, to show afterwards that the event table's definition
  // is unchanged.
  const std::string event_schema = *sql.Scalar("SELECT sql FROM sqlite_master WHERE name = 'hxwpa31_event'");

  CardLedger ledger(file);
  ledger.MakeTables();
  ledger.MakeTables();  // a second start finds them made

  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM hxwpa31_event"), "2");
  // The first row has an empty card number, hence the text starting with a slash.
  EXPECT_EQ(sql.Scalar("SELECT group_concat(CardNo || '/' || Reason, ',') FROM hxwpa31_event"), "/a,1234567/b");
  EXPECT_EQ(sql.Scalar("SELECT sql FROM sqlite_master WHERE name = 'hxwpa31_event'"), event_schema);
  // The inner query sorts the names so that the joined text has a fixed order.
  EXPECT_EQ(sql.Scalar("SELECT group_concat(name || '=' || version, ',') FROM (SELECT * FROM qelhost_schema ORDER BY "
                       "name)"),
            "door_card_ledger=1,door_card_sync=1");
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM door_card_ledger"), "0");
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM door_card_sync"), "0");
}

TEST(CardLedgerTables, ANewerVersionIsRefusedNamingTheFileAndTheTable) {
  // Each table has its own version entry. Raising one at a time shows that either being newer is
  // enough for a refusal.
  for (const std::string table : {kLedgerTable, kSyncTable}) {
    TempDir dir;
    const std::string file = dir.File("QelDevice.db");
    CreateEventDatabase(file);
    // A temporary object: it makes the tables at version 1 and is gone before the version is
    // changed.
    CardLedger(file).MakeTables();
    SqlFile(file).Exec("UPDATE qelhost_schema SET version = 2 WHERE name = '" + table + "'");
    try {
      // The refusal must come from the constructor, before anything is asked of the ledger.
      CardLedger ledger(file);
      ADD_FAILURE() << "a ledger at version 2 of " << table << " was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(file));
      EXPECT_THAT(e.what(), HasSubstr(table));
      EXPECT_THAT(e.what(), HasSubstr("version 2"));
    }
  }
}

TEST(CardLedgerTables, UpgradeRunsOnlyTheStepsAfterTheRecordedVersion) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  CreateEventDatabase(file);
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  std::vector<int> ran;
  // Makes an upgrade step that does nothing but note its number. The inner function copies n,
  // because the parameter no longer exists when the step runs, and refers to the one shared list.
  auto step = [&ran](int n) { return [&ran, n](SQLite::Database&) { ran.push_back(n); }; };
  // A table's version is the number of steps already run. This call goes from 0 to 1, the next
  // runs steps 2 and 3, and the third finds nothing to do. Steps may therefore be appended, but
  // reordering or dropping old ones would make the recorded number point at the wrong step.
  UpgradeTable(db, "t", {step(1)});
  UpgradeTable(db, "t", {step(1), step(2), step(3)});
  UpgradeTable(db, "t", {step(1), step(2), step(3)});
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  EXPECT_EQ(TableVersion(db, "t"), 3);
  // A table with no recorded version counts as version 0.
  EXPECT_EQ(TableVersion(db, "other"), 0);
  // One step is known while version 3 is recorded, so the table is newer than the caller and is
  // refused.
  EXPECT_THROW(UpgradeTable(db, "t", {step(1)}), std::runtime_error);
}

TEST(CardLedgerTables, AMissingFileIsNamedAndNotCreated) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  try {
    CardLedger ledger(file);
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(file));
  }
  // The failed opening must not leave an empty database behind, which a later start would find in
  // place of the missing one.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CardLedgerTest, AnImportAddsAndChangesAndLeavesTheRestWithoutReplace) {
  // The counts are of door and card pairs, not of cards: card 1 at two doors and card 2 at one
  // make three additions. In the second import card 1 changes at 17, card 2 stays as it was and
  // card 3 is new at 18. Card 1 at 18 is not named and, without replacing, is neither touched nor
  // counted.
  EXPECT_THAT(ledger_->Import({{Card(1), {17, 18}, 2}, {Card(2), {17}, 3}}, false, {}), IsChanges(Changes(3, 0, 0, 0)));
  EXPECT_THAT(ledger_->Import({{Card(1, "99"), {17}, 2}, {Card(2), {17}, 3}, {Card(3), {18}, 4}}, false, {}),
              IsChanges(Changes(1, 1, 0, 1)));
  EXPECT_THAT(Wanted(), ElementsAre("17/1 present 99 2025-06-30", "17/2 present 0012345678 2025-06-30",
                                    "18/1 present 0012345678 2025-06-30", "18/3 present 0012345678 2025-06-30"));
}

TEST_F(CardLedgerTest, AReplacingImportMakesAbsentWhatItOmitsAtTheDoorsItCovers) {
  ledger_->Import({{Card(1), {17, 18, 19}, 2}, {Card(2), {17, 18}, 3}}, false, {});
  // Covers 17 and 18 only: 19 keeps its card although the file does not name it.
  EXPECT_THAT(ledger_->Import({{Card(2, "5"), {17}, 2}, {Card(4), {18}, 3}}, true, {17, 18}),
              IsChanges(Changes(1, 1, 3, 0)));
  // The three removals are card 1 at 17 and cards 1 and 2 at 18. Their rows stay as absent, with
  // number and end date kept.
  EXPECT_THAT(Wanted(), ElementsAre("17/1 absent 0012345678 2025-06-30", "17/2 present 5 2025-06-30",
                                    "18/1 absent 0012345678 2025-06-30", "18/2 absent 0012345678 2025-06-30",
                                    "18/4 present 0012345678 2025-06-30", "19/1 present 0012345678 2025-06-30"));
  // A card made absent comes back as an addition; absent rows count as nothing removed again.
  EXPECT_THAT(ledger_->Import({{Card(1), {17}, 2}}, true, {17, 18}), IsChanges(Changes(1, 0, 2, 0)));
}

TEST_F(CardLedgerTest, APreviewGivesTheImportsCountsAndChangesNothing) {
  ledger_->Import({{Card(1), {17}, 2}, {Card(2), {17}, 3}}, false, {});
  const std::vector<std::string> before = Wanted();
  const std::vector<WantedCard> file = {{Card(1, "7"), {17}, 2}, {Card(3), {17}, 3}};
  // Card 3 is added, card 1 changes its number, and card 2 is removed because the file omits it
  // and door 17 is covered.
  EXPECT_THAT(ledger_->ImportPreview(file, true, {17}), IsChanges(Changes(1, 1, 1, 0)));
  EXPECT_EQ(Wanted(), before);
  EXPECT_THAT(ledger_->Import(file, true, {17}), IsChanges(Changes(1, 1, 1, 0)));
  // Shows that the import does alter this listing, so the equality after the preview was a real
  // check.
  EXPECT_NE(Wanted(), before);
}

TEST_F(CardLedgerTest, AddAndRemoveChangeOneCardAtTheDoorsNamed) {
  EXPECT_THAT(ledger_->Add(Card(5), {17, 18}), IsChanges(Changes(2, 0, 0, 0)));
  EXPECT_THAT(ledger_->Add(Card(5), {17}), IsChanges(Changes(0, 0, 0, 1)));
  // Door 19 has no row for card 5, so it adds nothing to the count and no row is made for it.
  EXPECT_THAT(ledger_->Remove(5, {17, 19}), IsChanges(Changes(0, 0, 1, 0)));
  // Removing a card that is already absent counts as nothing at all, not as unchanged.
  EXPECT_THAT(ledger_->Remove(5, {17}), IsChanges(Changes(0, 0, 0, 0)));
  EXPECT_THAT(ledger_->Remove(6, {17, 18}), IsChanges(Changes(0, 0, 0, 0)));
  EXPECT_THAT(Wanted(), ElementsAre("17/5 absent 0012345678 2025-06-30", "18/5 present 0012345678 2025-06-30"));
  // A row never told of that goes absent asks nothing of a sync.
  EXPECT_TRUE(ledger_->Pending(17).empty());
}

TEST_F(CardLedgerTest, ARequestIsRecordedWhenSentAndAgainWithItsOutcome) {
  // A fixed time lets told_at be compared exactly.
  boost::posix_time::ptime now(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(7, 8, 9));
  LocalClock::Set([&now] { return now; });
  ledger_->Add(Card(5), {17});
  ledger_->RecordSent(17, 5, ToldAction::kAdd, Card(5));
  std::optional<LedgerRow> row = ledger_->Row(17, 5);
  // The clock function refers to the local variable now, so it is taken out before the first
  // ASSERT, which could leave the test early and leave the clock with a reference to a variable
  // that is gone.
  LocalClock::Set(nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->told, ToldAction::kAdd);
  EXPECT_EQ(row->outcome, TellOutcome::kSent);
  EXPECT_EQ(row->told_at, "2024-03-05 07:08:09");
  EXPECT_EQ(row->attempts, 1);
  // A request without an answer may not have arrived, so the addition is still pending.
  EXPECT_EQ(PendingOf(*row), PendingChange::kAdd);

  ledger_->RecordOutcome(17, 5, TellOutcome::kUnknown);
  ledger_->RecordSent(17, 5, ToldAction::kAdd, Card(5));
  ledger_->RecordOutcome(17, 5, TellOutcome::kAcknowledged);
  row = ledger_->Row(17, 5);
  // Attempts are counted when sending, not when the outcome is recorded: two sendings give 2.
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->outcome, TellOutcome::kAcknowledged);
  EXPECT_EQ(PendingOf(*row), PendingChange::kNone);

  // A new end date is a change, counted from its first attempt.
  ledger_->Add(Card(5, "0012345678", "2026-01-31"), {17});
  row = ledger_->Row(17, 5);
  // Changing the wanted card sets the count back to 0, but what was told stays. The old end date
  // against the new one is what makes the row a pending change.
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(row->told_card.end_date, "2025-06-30");
  EXPECT_EQ(PendingOf(*row), PendingChange::kChange);
  EXPECT_FALSE(ledger_->Row(17, 6));
}

TEST_F(CardLedgerTest, ResendingMarksPresentRowsUntilEachIsAcknowledged) {
  ledger_->Add(Card(1), {17, 18});
  ledger_->Add(Card(2), {17});
  // Brings the three rows to acknowledged, so that anything pending later comes from the marks
  // alone.
  for (auto [door, id] : {std::pair<unsigned, int>{17, 1}, {17, 2}, {18, 1}}) {
    Tell(door, Card(id), ToldAction::kAdd, TellOutcome::kAcknowledged);
  }
  ledger_->Remove(2, {17});
  Tell(17, Card(2), ToldAction::kDelete, TellOutcome::kAcknowledged);
  EXPECT_THAT(Ids(std::nullopt, "pending"), ElementsAre());

  EXPECT_EQ(ledger_->MarkResend(17), 1u);  // the absent card is not sent again
  EXPECT_THAT(Ids(17, "pending"), ElementsAre(1));
  EXPECT_THAT(Ids(18, "pending"), ElementsAre());
  // The count is of present rows, including the one at door 17 that is already marked, so it is 2
  // and not 1.
  EXPECT_EQ(ledger_->MarkResend(std::nullopt), 2u);
  EXPECT_THAT(Ids(18, "pending"), ElementsAre(1));

  Tell(17, Card(1), ToldAction::kAdd, TellOutcome::kRefused);
  EXPECT_TRUE(ledger_->Row(17, 1)->resend);  // still to be sent
  // The mark is cleared by the acknowledgement, not by the sending, so a refused resend is tried
  // again.
  Tell(17, Card(1), ToldAction::kAdd, TellOutcome::kAcknowledged);
  EXPECT_FALSE(ledger_->Row(17, 1)->resend);
  EXPECT_THAT(Ids(17, "pending"), ElementsAre());
}

TEST_F(CardLedgerTest, RowsAreListedByEachState) {
  ledger_->Add(Card(1), {17});  // never sent: pending
  ledger_->Add(Card(2), {17});
  Tell(17, Card(2), ToldAction::kAdd, TellOutcome::kAcknowledged);
  ledger_->Add(Card(3), {17});
  Tell(17, Card(3), ToldAction::kAdd, TellOutcome::kRefused);
  ledger_->Add(Card(4), {17});
  Tell(17, Card(4), ToldAction::kAdd, TellOutcome::kUnknown);
  ledger_->Add(Card(5), {17});
  Tell(17, Card(5), ToldAction::kAdd, TellOutcome::kAcknowledged);
  ledger_->Remove(5, {17});  // to delete
  ledger_->Add(Card(6), {17});
  // Card 6 goes absent before anything was told; the acknowledged deletion below then settles its
  // row.
  ledger_->Remove(6, {17});
  Tell(17, Card(6), ToldAction::kDelete, TellOutcome::kAcknowledged);
  ledger_->Add(Card(9), {18});

  EXPECT_THAT(Ids(17, ""), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(Ids(17, "present"), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(Ids(17, "absent"), ElementsAre(5, 6));
  // Card 1 was never sent, 3 was refused, 4 has no known outcome and 5 awaits its deletion. The
  // states overlap: card 3 is also listed as present and as refused.
  EXPECT_THAT(Ids(17, "pending"), ElementsAre(1, 3, 4, 5));
  // Card 5 is missing although its addition was acknowledged, because that answer no longer
  // matches what is wanted.
  EXPECT_THAT(Ids(17, "acknowledged"), ElementsAre(2, 6));
  EXPECT_THAT(Ids(17, "refused"), ElementsAre(3));
  EXPECT_THAT(Ids(17, "unknown"), ElementsAre(4));
  EXPECT_THAT(Ids(std::nullopt, "present"), ElementsAre(1, 2, 3, 4, 9));
  EXPECT_THAT(Ids(19, ""), ElementsAre());
  // An unknown state name throws instead of giving an empty list, which could be taken for a door
  // with no such cards.
  EXPECT_THROW(ledger_->Rows(17, "sent"), std::invalid_argument);
  EXPECT_EQ(ledger_->Pending(17).size(), 4u);
}

TEST_F(CardLedgerTest, TheSummaryCountsEachDoorAndItsLastRun) {
  ledger_->Import({{Card(1), {17, 18}, 2}, {Card(2), {17}, 3}, {Card(3), {17}, 4}, {Card(4), {17}, 5}}, false, {});
  Tell(17, Card(1), ToldAction::kAdd, TellOutcome::kAcknowledged);
  Tell(17, Card(2), ToldAction::kAdd, TellOutcome::kRefused);
  Tell(17, Card(3), ToldAction::kAdd, TellOutcome::kUnknown);
  Tell(17, Card(4), ToldAction::kAdd, TellOutcome::kAcknowledged);
  ledger_->Remove(4, {17});
  // Both doors start a run and just 17 ends its own, which gives one finished and one unfinished
  // run to compare.
  ledger_->BeginSyncRun(17);
  ledger_->BeginSyncRun(18);
  EXPECT_THAT(ledger_->UnfinishedSyncRuns(), ElementsAre(17, 18));
  ledger_->EndSyncRun(17, sync_result::kFailed, {4, 2, 1, 1});
  EXPECT_THAT(ledger_->UnfinishedSyncRuns(), ElementsAre(18));

  // An empty list asks for each door the ledger knows, in door order.
  const std::vector<DoorCardSummary> all = ledger_->Summary({});
  ASSERT_EQ(all.size(), 2u);
  const DoorCardSummary& d17 = all[0];
  EXPECT_EQ(d17.data_id, 17u);
  // Cards 1, 2 and 3; card 4 has been removed.
  EXPECT_EQ(d17.wanted, 3u);
  // Card 1 alone. Card 4 was acknowledged as an addition, but now waits for its deletion and
  // counts as pending.
  EXPECT_EQ(d17.acknowledged, 1u);
  EXPECT_EQ(d17.pending, 3u);  // refused, unknown, the deletion
  EXPECT_EQ(d17.refused, 1u);
  EXPECT_EQ(d17.unknown, 1u);
  EXPECT_EQ(d17.last_sync_result, "failed");
  // A time such as 2024-03-05 07:08:09 has 19 characters; the real clock is running here, so just
  // the length is checked.
  EXPECT_EQ(d17.last_sync_started.size(), 19u);
  EXPECT_EQ(d17.last_sync_ended.size(), 19u);
  EXPECT_EQ(all[1].data_id, 18u);
  EXPECT_EQ(all[1].pending, 1u);
  EXPECT_EQ(all[1].last_sync_result, "running");
  EXPECT_EQ(all[1].last_sync_ended, "");
  SqlFile sql(file_);
  // The counts given to EndSyncRun are stored as they are. They describe the run, so the 2
  // acknowledged here may differ from the 1 that the summary counts from the rows.
  EXPECT_EQ(sql.Scalar("SELECT total || ' ' || acknowledged || ' ' || refused || ' ' || unknown FROM door_card_sync "
                       "WHERE data_id = 17"),
            "4 2 1 1");

  // Doors asked for by name, in that order, with a door the ledger has never seen.
  const std::vector<DoorCardSummary> some = ledger_->Summary({19, 18});
  ASSERT_EQ(some.size(), 2u);
  // A door without rows or runs still gets an entry with zero counts and an empty result, so the
  // answer has one entry for each door asked for.
  EXPECT_EQ(some[0].data_id, 19u);
  EXPECT_EQ(some[0].wanted + some[0].pending, 0u);
  EXPECT_EQ(some[0].last_sync_result, "");
  EXPECT_EQ(some[1].data_id, 18u);
  EXPECT_EQ(some[1].wanted, 1u);
}

}  // namespace
}  // namespace qelhost
