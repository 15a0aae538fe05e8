/*
 * Holds two sides of each door-and-card row: what is wanted and what the controller was told.
 * Imports, additions and removals write the wanted side through WantedWriter, while RecordSent and
 * RecordOutcome write the told side through ChangeRow. What a sync still owes is not stored:
 * PendingOf works it out by comparing the sides, and the list filters and Summary build on it.
 * Each write runs in its own IMMEDIATE transaction on the object's one connection. The constructor
 * only checks table versions, so MakeTables has to run on a new database before the other methods.
 */
#include "cards/card_ledger.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "cards/ledger_table.h"
#include "cards/table_versions.h"
#include "host/local_clock.h"
#include "store/database.h"
#include "store/time_text.h"

namespace qelhost {
namespace {

// Each table's history, one step a version (table_versions.h).
const std::vector<TableStep>& LedgerSteps() {
  // The constructor passes the number of steps as the version this program knows, so a change to
  // the table is a new step at the end of the list.
  static const std::vector<TableStep> steps = {[](SQLite::Database& db) { db.exec(ledger_sql::kCreateLedger); }};
  return steps;
}
const std::vector<TableStep>& SyncSteps() {
  static const std::vector<TableStep> steps = {[](SQLite::Database& db) { db.exec(ledger_sql::kCreateSync); }};
  return steps;
}

// Gives an empty string when the time cannot be put into text, so the record is still written,
// without its time.
std::string Now() { return store::time_to_text(LocalClock::NowSecond()).value_or(""); }

// Only the exact text of kAbsent reads as absent; anything else reads as present.
WantedState WantedFromText(const std::string& text) {
  return text == Text(WantedState::kAbsent) ? WantedState::kAbsent : WantedState::kPresent;
}

// kNothing is not tried in the loop: its empty text, like an unknown one, falls through to the
// return at the end.
ToldAction ToldFromText(const std::string& text) {
  for (ToldAction a : {ToldAction::kAdd, ToldAction::kDelete}) {
    if (text == Text(a)) return a;
  }
  return ToldAction::kNothing;
}

// Leaves out the id, because both cards compared belong to the same ledger row.
bool SameCard(const CardEntry& a, const CardEntry& b) { return a.number == b.number && a.end_date == b.end_date; }

// Statements used with this must have the door as parameter 1 and the card id as parameter 2;
// their own values start at 3.
void BindKey(SQLite::Statement& s, unsigned int door, std::int64_t card_id) {
  s.bind(1, static_cast<std::int64_t>(door));
  s.bind(2, card_id);
}

// The current row of a statement selecting the ledger's row columns.
LedgerRow ReadRow(const SQLite::Statement& s) {
  // Columns are read by position, so kSelectRow, kSelectRows and kSelectDoorRows must all list
  // them in this order.
  LedgerRow row;
  row.data_id = static_cast<unsigned int>(s.getColumn(0).getInt64());
  row.card.id = s.getColumn(1).getInt64();
  row.card.number = s.getColumn(2).getString();
  row.card.end_date = s.getColumn(3).getString();
  row.wanted = WantedFromText(s.getColumn(4).getString());
  row.told = ToldFromText(s.getColumn(5).getString());
  row.told_card.id = row.card.id;
  row.told_card.number = s.getColumn(6).getString();
  row.told_card.end_date = s.getColumn(7).getString();
  // An unknown text becomes kNone, which PendingOf does not take for an acknowledgement, so a row
  // told to add or delete stays pending.
  row.outcome = TellOutcomeFromText(s.getColumn(8).getString()).value_or(TellOutcome::kNone);
  row.told_at = s.getColumn(9).getString();  // NULL reads as empty
  row.attempts = s.getColumn(10).getInt();
  row.resend = s.getColumn(11).getInt() != 0;
  return row;
}

// Whether a row is in one of the states a list may ask for.
bool InState(const LedgerRow& row, const std::string& state) {
  if (state.empty()) return true;
  // The two wanted states match whether or not the row is pending.
  if (state == Text(WantedState::kPresent) || state == Text(WantedState::kAbsent)) return state == Text(row.wanted);
  const bool pending = PendingOf(row) != PendingChange::kNone;
  if (state == "pending") return pending;
  // A row acknowledged with number 100 and now wanted with 101 is pending again, so it is listed
  // under "pending" and not here. An absent card whose deletion was acknowledged does match.
  if (state == Text(TellOutcome::kAcknowledged)) return !pending && row.outcome == TellOutcome::kAcknowledged;
  return pending && state == Text(row.outcome);
}

// Without this check a mistyped filter would look like a list with no matching rows.
void CheckState(const std::string& state) {
  static const std::set<std::string> states = {"",
                                               Text(WantedState::kPresent),
                                               Text(WantedState::kAbsent),
                                               "pending",
                                               Text(TellOutcome::kAcknowledged),
                                               Text(TellOutcome::kRefused),
                                               Text(TellOutcome::kUnknown)};
  if (!states.count(state)) throw std::invalid_argument("unknown card state \"" + state + "\"");
}

// The statements of one change to wanted states, prepared once for all its
// rows; used inside the change's transaction.
class WantedWriter {
 public:
  explicit WantedWriter(SQLite::Database& db)
      : select_(db, ledger_sql::kSelectRow),
        insert_(db, ledger_sql::kInsertPresent),
        set_(db, ledger_sql::kSetWanted) {}

  // Adds one to exactly one of added, changed and unchanged for each call.
  void Present(unsigned int door, const CardEntry& card, LedgerChanges& changes) {
    const std::optional<LedgerRow> row = Select(door, card.id);
    if (!row) {
      insert_.reset();
      BindKey(insert_, door, card.id);
      insert_.bind(3, card.number);
      insert_.bind(4, card.end_date);
      insert_.exec();
      ++changes.added;
      return;
    }
    if (row->wanted == WantedState::kPresent && SameCard(row->card, card)) {
      ++changes.unchanged;
      return;
    }
    // A present row going from number 100 to 101 counts as changed. The same row found absent
    // counts as added, even if its number and end date are the same as before.
    ++(row->wanted == WantedState::kPresent ? changes.changed : changes.added);
    Set(door, card, WantedState::kPresent);
  }

  // A missing row and one already absent are both left uncounted, so repeating a removal changes
  // nothing.
  void Absent(unsigned int door, std::int64_t card_id, LedgerChanges& changes) {
    const std::optional<LedgerRow> row = Select(door, card_id);
    if (!row || row->wanted == WantedState::kAbsent) return;
    ++changes.removed;
    // Writes back the stored number and end date, so an absent row keeps the card as it was last
    // wanted.
    Set(door, row->card, WantedState::kAbsent);
  }

 private:
  std::optional<LedgerRow> Select(unsigned int door, std::int64_t card_id) {
    // The statements are reused for row after row, and SQLite refuses new bindings on one that has
    // been stepped and not reset.
    select_.reset();
    BindKey(select_, door, card_id);
    if (!select_.executeStep()) return std::nullopt;
    return ReadRow(select_);
  }

  void Set(unsigned int door, const CardEntry& card, WantedState wanted) {
    set_.reset();
    BindKey(set_, door, card.id);
    set_.bind(3, card.number);
    set_.bind(4, card.end_date);
    set_.bind(5, Text(wanted));
    set_.exec();
  }

  SQLite::Statement select_;
  SQLite::Statement insert_;
  SQLite::Statement set_;
};

// Collects all ids before returning, so that ApplyImport does not change rows while a query is
// still walking over them.
std::vector<std::int64_t> PresentIds(SQLite::Database& db, unsigned int door) {
  SQLite::Statement s(db, ledger_sql::kPresentIds);
  s.bind(1, static_cast<std::int64_t>(door));
  std::vector<std::int64_t> ids;
  while (s.executeStep()) ids.push_back(s.getColumn(0).getInt64());
  return ids;
}

// An import's changes in one transaction, committed only when `commit`.
LedgerChanges ApplyImport(SQLite::Database& db, const std::vector<WantedCard>& cards, bool replace,
                          const std::vector<unsigned int>& replace_doors, bool commit) {
  // IMMEDIATE takes the write lock at the start, so no other connection can change a row between
  // Select reading it and the write that follows.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  WantedWriter writer(db);
  LedgerChanges changes;
  // Pairs, since a card is kept per door. If the import names card 7 at door 1 only and
  // replace_doors is 1 and 2, card 7 stays at door 1 and becomes absent at door 2.
  std::set<std::pair<unsigned int, std::int64_t>> named;
  for (const WantedCard& wanted : cards) {
    for (unsigned int door : wanted.data_ids) {
      writer.Present(door, wanted.card, changes);
      if (replace) named.emplace(door, wanted.card.id);
    }
  }
  // Runs after the additions, so PresentIds also returns the cards just written; `named` is what
  // keeps them. With an empty import, every present row at these doors becomes absent.
  if (replace) {
    for (unsigned int door : replace_doors) {
      for (std::int64_t id : PresentIds(db, door)) {
        if (!named.count({door, id})) writer.Absent(door, id, changes);
      }
    }
  }
  // Uncommitted, the transaction rolls back when it is destroyed. A preview therefore does the
  // real writes, gets the same counts as an import, and needs the write lock too.
  if (commit) transaction.commit();
  return changes;
}

// Runs `change` on the row of `door` and `card_id` in a transaction of its
// own, with the key bound.
void ChangeRow(SQLite::Database& db, const char* sql, unsigned int door, std::int64_t card_id,
               const std::function<void(SQLite::Statement&)>& bind) {
  // If `bind` or the statement throws, the transaction is rolled back and the row stays as it was.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement s(db, sql);
  BindKey(s, door, card_id);
  bind(s);
  s.exec();
  transaction.commit();
}

}  // namespace

// Empty text gives kNone and an unknown one gives no value, so a caller can tell them apart.
std::optional<TellOutcome> TellOutcomeFromText(const std::string& text) {
  for (TellOutcome o : {TellOutcome::kNone, TellOutcome::kSent, TellOutcome::kAcknowledged, TellOutcome::kRefused,
                        TellOutcome::kUnknown}) {
    if (text == Text(o)) return o;
  }
  return std::nullopt;
}

// Reads only wanted, told, outcome, resend and the number and end date of both cards. Summary
// fills in just enough for these, so a new field used here must be supplied there too.
PendingChange PendingOf(const LedgerRow& row) {
  if (row.wanted == WantedState::kAbsent) {
    if (row.told == ToldAction::kNothing) return PendingChange::kNone;
    // A deletion that is only "sent" stays pending, as its answer may never have come.
    if (row.told == ToldAction::kDelete && row.outcome == TellOutcome::kAcknowledged) return PendingChange::kNone;
    // Also after a refused or unanswered addition: the controller may hold
    // an earlier one.
    return PendingChange::kDelete;
  }
  if (row.told == ToldAction::kAdd) {
    // Told another number or end date, whatever came of it: it holds (or
    // may hold) the card as it was.
    if (!SameCard(row.card, row.told_card)) return PendingChange::kChange;
    // An addition told with the wanted number and end date but "sent", refused or unknown falls
    // through to kAdd, as does an acknowledged one marked for resending.
    if (row.outcome == TellOutcome::kAcknowledged && !row.resend) return PendingChange::kNone;
  }
  return PendingChange::kAdd;
}

CardLedger::CardLedger(const std::string& path) {
  try {
    // Opened without the create flag, so a missing file is an error and not a new empty database.
    db_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
    db_->setBusyTimeout(store::database::kBusyTimeoutMs);
    // An outcome counts only once it is on the disk: the controller's list
    // cannot be read back to find out what a lost commit said.
    db_->exec("PRAGMA synchronous = FULL");
  } catch (const SQLite::Exception& e) {
    throw std::runtime_error("card ledger " + path + ": " + e.what());
  }
  CheckTableVersion(*db_, kLedgerTable, static_cast<int>(LedgerSteps().size()));
  CheckTableVersion(*db_, kSyncTable, static_cast<int>(SyncSteps().size()));
}

// Defined here because the header only declares SQLite::Database, and unique_ptr needs the full
// type to delete it.
CardLedger::~CardLedger() = default;

void CardLedger::MakeTables() {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  UpgradeTable(*db_, kLedgerTable, LedgerSteps());
  UpgradeTable(*db_, kSyncTable, SyncSteps());
  transaction.commit();
}

LedgerChanges CardLedger::Import(const std::vector<WantedCard>& cards, bool replace,
                                 const std::vector<unsigned int>& replace_doors) {
  return ApplyImport(*db_, cards, replace, replace_doors, true);
}

LedgerChanges CardLedger::ImportPreview(const std::vector<WantedCard>& cards, bool replace,
                                        const std::vector<unsigned int>& replace_doors) {
  return ApplyImport(*db_, cards, replace, replace_doors, false);
}

LedgerChanges CardLedger::Add(const CardEntry& card, const std::vector<unsigned int>& data_ids) {
  return Import({WantedCard{card, data_ids, 0}}, false, {});
}

LedgerChanges CardLedger::Remove(std::int64_t card_id, const std::vector<unsigned int>& data_ids) {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  WantedWriter writer(*db_);
  LedgerChanges changes;
  for (unsigned int door : data_ids) writer.Absent(door, card_id, changes);
  transaction.commit();
  return changes;
}

// The filter is applied here and not in SQL because pending comes from PendingOf; any state
// therefore reads every row of the door, or of all doors.
std::vector<LedgerRow> CardLedger::Rows(std::optional<unsigned int> door, const std::string& state) const {
  CheckState(state);
  SQLite::Statement s(*db_, door ? ledger_sql::kSelectDoorRows : ledger_sql::kSelectRows);
  if (door) s.bind(1, static_cast<std::int64_t>(*door));
  std::vector<LedgerRow> rows;
  while (s.executeStep()) {
    LedgerRow row = ReadRow(s);
    if (InState(row, state)) rows.push_back(std::move(row));
  }
  return rows;
}

// Doors come in the order given, and one given twice has its rows returned twice; repeated card
// ids make no difference.
std::vector<LedgerRow> CardLedger::CardRows(const std::vector<unsigned int>& doors,
                                            const std::vector<std::int64_t>& card_ids) const {
  const std::set<std::int64_t> wanted(card_ids.begin(), card_ids.end());
  std::vector<LedgerRow> rows;
  // A door's whole list in one statement: a request may name thousands of
  // its cards.
  for (unsigned int door : doors) {
    for (LedgerRow& row : Rows(door, "")) {
      if (wanted.count(row.card.id) != 0) rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<LedgerRow> CardLedger::Row(unsigned int door, std::int64_t card_id) const {
  SQLite::Statement s(*db_, ledger_sql::kSelectRow);
  BindKey(s, door, card_id);
  if (!s.executeStep()) return std::nullopt;
  return ReadRow(s);
}

std::vector<LedgerRow> CardLedger::Pending(unsigned int door) const { return Rows(door, "pending"); }

std::size_t CardLedger::MarkResend(std::optional<unsigned int> door) {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement s(*db_, ledger_sql::kMarkResend);
  // Left unbound, the parameter is NULL in SQLite, which is how the statement is told to take all
  // doors.
  if (door) s.bind(1, static_cast<std::int64_t>(*door));
  const int marked = s.exec();
  transaction.commit();
  return static_cast<std::size_t>(marked);
}

// Called before the request goes out: if the program stops in between, the row says "sent", which
// PendingOf still counts as pending, so the card is sent again.
void CardLedger::RecordSent(unsigned int door, std::int64_t card_id, ToldAction told, const CardEntry& told_card) {
  ChangeRow(*db_, ledger_sql::kRecordSent, door, card_id, [&](SQLite::Statement& s) {
    s.bind(3, Text(told));
    s.bind(4, told_card.number);
    s.bind(5, told_card.end_date);
    s.bind(6, Now());
  });
}

// Records only how the request went. Whether the row is then settled depends on PendingOf: told
// number 100 and acknowledged, but by now wanted with 101, it still needs kChange.
void CardLedger::RecordOutcome(unsigned int door, std::int64_t card_id, TellOutcome outcome) {
  ChangeRow(*db_, ledger_sql::kRecordOutcome, door, card_id, [&](SQLite::Statement& s) { s.bind(3, Text(outcome)); });
}

// The row says kRunning until EndSyncRun replaces it, and UnfinishedSyncRuns finds stopped runs by
// that text.
void CardLedger::BeginSyncRun(unsigned int door) {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement s(*db_, ledger_sql::kBeginRun);
  s.bind(1, static_cast<std::int64_t>(door));
  s.bind(2, Now());
  s.bind(3, sync_result::kRunning);
  s.exec();
  transaction.commit();
}

void CardLedger::EndSyncRun(unsigned int door, const std::string& result, const SyncRunCounts& counts) {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement s(*db_, ledger_sql::kEndRun);
  s.bind(1, static_cast<std::int64_t>(door));
  s.bind(2, Now());
  s.bind(3, result);
  s.bind(4, static_cast<std::int64_t>(counts.total));
  s.bind(5, static_cast<std::int64_t>(counts.acknowledged));
  s.bind(6, static_cast<std::int64_t>(counts.refused));
  s.bind(7, static_cast<std::int64_t>(counts.unknown));
  s.exec();
  transaction.commit();
}

std::vector<unsigned int> CardLedger::UnfinishedSyncRuns() const {
  SQLite::Statement s(*db_, ledger_sql::kUnfinishedRuns);
  s.bind(1, sync_result::kRunning);
  std::vector<unsigned int> doors;
  while (s.executeStep()) doors.push_back(static_cast<unsigned int>(s.getColumn(0).getInt64()));
  return doors;
}

std::vector<DoorCardSummary> CardLedger::Summary(const std::vector<unsigned int>& doors) const {
  std::map<unsigned int, DoorCardSummary> by_door;
  // One read, so that the figures agree with each other.
  SQLite::Transaction transaction(*db_);
  SQLite::Statement kinds(*db_, ledger_sql::kRowKinds);
  LedgerRow row;  // what PendingOf reads of each row, nothing else
  DoorCardSummary* summary = nullptr;
  while (kinds.executeStep()) {
    const auto door = static_cast<unsigned int>(kinds.getColumn(0).getInt64());
    // Looks the door up only when it differs from the previous row's. The null test covers a first
    // door numbered 0, which equals the default data_id. Map entries do not move, so the pointer
    // stays valid as doors are added.
    if (!summary || door != row.data_id) summary = &by_door[door];
    row.data_id = door;
    row.wanted = WantedFromText(kinds.getColumn(1).getText());
    row.told = ToldFromText(kinds.getColumn(2).getText());
    row.outcome = TellOutcomeFromText(kinds.getColumn(3).getText()).value_or(TellOutcome::kNone);
    row.resend = kinds.getColumn(4).getInt() != 0;
    // The query gives a flag for whether the told card equals the wanted one. As row.card stays
    // empty, "" makes SameCard true and "other" makes it false.
    row.told_card.number = kinds.getColumn(5).getInt() != 0 ? "" : "other";
    const bool present = row.wanted == WantedState::kPresent;
    const bool pending = PendingOf(row) != PendingChange::kNone;
    // Each condition adds 0 or 1. A present row whose addition was refused adds one to wanted,
    // pending and refused; an absent row with its deletion acknowledged adds nothing.
    summary->wanted += present;
    summary->acknowledged += present && !pending;
    summary->pending += pending;
    summary->refused += pending && row.outcome == TellOutcome::kRefused;
    summary->unknown += pending && row.outcome == TellOutcome::kUnknown;
  }
  SQLite::Statement runs(*db_, ledger_sql::kRuns);
  while (runs.executeStep()) {
    // Creates the entry when a door has had a run but has no card rows.
    DoorCardSummary& summary = by_door[static_cast<unsigned int>(runs.getColumn(0).getInt64())];
    summary.last_sync_started = runs.getColumn(1).getString();
    summary.last_sync_ended = runs.getColumn(2).getString();
    summary.last_sync_result = runs.getColumn(3).getString();
  }
  transaction.commit();
  std::vector<DoorCardSummary> out;
  if (doors.empty()) {
    for (auto& [door, summary] : by_door) {
      summary.data_id = door;
      out.push_back(summary);
    }
    return out;
  }
  for (unsigned int door : doors) {
    DoorCardSummary summary = by_door.count(door) ? by_door[door] : DoorCardSummary{};
    summary.data_id = door;
    out.push_back(summary);
  }
  return out;
}

}  // namespace qelhost
