/*
 * Holds the SQLite statements for the card ledger and its sync runs, and the words its states are
 * stored as. A ledger row has two sides: what the door should hold (number, end date, wanted) and
 * what it was last told, with the outcome. kInsertPresent and kSetWanted write the first side;
 * kRecordSent writes the second when a request goes out, and kRecordOutcome then settles only the
 * outcome and the resend mark, so it relies on kRecordSent having come before. kBeginRun and
 * kEndRun bracket a door's run in the same way. Parameters are bound by number, so their order is
 * part of each statement's contract.
 */
#include "cards/ledger_table.h"

#include <string>

#include "cards/card_ledger.h"

// Literal copies of the table names, so that every statement below is one
// constant text (the ledger's tests hold them to kLedgerTable and
// kSyncTable), and the texts of the states that statements name, which they
// share with Text() below.
#define QEL_LEDGER "\"door_card_ledger\""
#define QEL_SYNC "\"door_card_sync\""
// The state words carry no SQL quotes: statements put single quotes around them, while Text()
// returns them bare.
#define QEL_PRESENT "present"
#define QEL_ABSENT "absent"
#define QEL_SENT "sent"
#define QEL_ACKNOWLEDGED "acknowledged"
// The three row selects share this list, so they return the same columns in the same order. Code
// that reads columns by position must change together with it.
#define QEL_ROW_COLUMNS                                                                              \
  "\"data_id\", \"card_id\", \"card_number\", \"end_date\", \"wanted\", \"told\", \"told_number\", " \
  "\"told_end_date\", \"outcome\", \"told_at\", \"attempts\", \"resend\""

namespace qelhost::ledger_sql {

// The primary key allows one row per door and card. The '' defaults equal what Text() gives for
// kNothing and kNone, so a new row reads as never told. A table that already exists is left as it
// is, so a column added here does not reach it.
const char kCreateLedger[] = "CREATE TABLE IF NOT EXISTS " QEL_LEDGER
                             " (\n"
                             "  \"data_id\" INTEGER NOT NULL,\n"
                             "  \"card_id\" INTEGER NOT NULL,\n"
                             "  \"card_number\" TEXT NOT NULL,\n"
                             "  \"end_date\" TEXT NOT NULL,\n"
                             "  \"wanted\" TEXT NOT NULL,\n"
                             "  \"told\" TEXT NOT NULL DEFAULT '',\n"
                             "  \"told_number\" TEXT NOT NULL DEFAULT '',\n"
                             "  \"told_end_date\" TEXT NOT NULL DEFAULT '',\n"
                             "  \"outcome\" TEXT NOT NULL DEFAULT '',\n"
                             "  \"told_at\" TEXT NULL,\n"
                             "  \"attempts\" INTEGER NOT NULL DEFAULT 0,\n"
                             "  \"resend\" INTEGER NOT NULL DEFAULT 0,\n"
                             "  PRIMARY KEY (\"data_id\", \"card_id\"))";
// With the door as the key, only its latest run is kept.
const char kCreateSync[] = "CREATE TABLE IF NOT EXISTS " QEL_SYNC
                           " (\n"
                           "  \"data_id\" INTEGER NOT NULL PRIMARY KEY,\n"
                           "  \"started\" TEXT NULL,\n"
                           "  \"ended\" TEXT NULL,\n"
                           "  \"result\" TEXT NOT NULL,\n"
                           "  \"total\" INTEGER NOT NULL DEFAULT 0,\n"
                           "  \"acknowledged\" INTEGER NOT NULL DEFAULT 0,\n"
                           "  \"refused\" INTEGER NOT NULL DEFAULT 0,\n"
                           "  \"unknown\" INTEGER NOT NULL DEFAULT 0)";

const char kSelectRows[] = "SELECT " QEL_ROW_COLUMNS " FROM " QEL_LEDGER " ORDER BY \"data_id\", \"card_id\"";
const char kSelectDoorRows[] =
    "SELECT " QEL_ROW_COLUMNS " FROM " QEL_LEDGER " WHERE \"data_id\" = ?1 ORDER BY \"card_id\"";
const char kSelectRow[] = "SELECT " QEL_ROW_COLUMNS " FROM " QEL_LEDGER " WHERE \"data_id\" = ?1 AND \"card_id\" = ?2";
// The last column is 1 when the number and end date last told equal the current ones, else 0; it
// is never NULL, as the four columns are NOT NULL. The rows come in no set order.
const char kRowKinds[] =
    "SELECT \"data_id\", \"wanted\", \"told\", \"outcome\", \"resend\", "
    "\"told_number\" = \"card_number\" AND \"told_end_date\" = \"end_date\" FROM " QEL_LEDGER;

// The told side is left to the defaults. A card the door already has a row for breaks the primary
// key, so this fails and kSetWanted is the statement to use.
const char kInsertPresent[] = "INSERT INTO " QEL_LEDGER
                              " (\"data_id\", \"card_id\", \"card_number\", \"end_date\", \"wanted\") "
                              "VALUES (?1, ?2, ?3, ?4, '" QEL_PRESENT "')";
// Leaves the told side alone, so the difference stays visible: if the number goes from 0012 to
// 0013, told_number is still 0012 and kRowKinds gives 0. Attempts start again from zero for the
// new wish.
const char kSetWanted[] = "UPDATE " QEL_LEDGER
                          " SET \"card_number\" = ?3, \"end_date\" = ?4, \"wanted\" = ?5, \"attempts\" = 0 "
                          "WHERE \"data_id\" = ?1 AND \"card_id\" = ?2";
const char kPresentIds[] =
    "SELECT \"card_id\" FROM " QEL_LEDGER " WHERE \"data_id\" = ?1 AND \"wanted\" = '" QEL_PRESENT "'";
// Binding NULL marks the present cards of every door; a data id limits it to that door. Absent
// cards are never marked.
const char kMarkResend[] = "UPDATE " QEL_LEDGER " SET \"resend\" = 1 WHERE \"wanted\" = '" QEL_PRESENT
                           "' AND (?1 IS NULL OR \"data_id\" = ?1)";
// The told values are bound by the caller, not copied from the row, so they record what the
// request carried even if the wanted side has changed since. The resend mark stays until an answer
// settles it.
const char kRecordSent[] =
    "UPDATE " QEL_LEDGER " SET \"told\" = ?3, \"told_number\" = ?4, \"told_end_date\" = ?5, \"outcome\" = '" QEL_SENT
    "', "
    "\"told_at\" = ?6, \"attempts\" = \"attempts\" + 1 "
    "WHERE \"data_id\" = ?1 AND \"card_id\" = ?2";
// Only an acknowledgement clears the resend mark; after "refused" or "unknown" a marked card
// remains marked.
const char kRecordOutcome[] = "UPDATE " QEL_LEDGER
                              " SET \"outcome\" = ?3, "
                              "\"resend\" = CASE WHEN ?3 = '" QEL_ACKNOWLEDGED
                              "' THEN 0 ELSE \"resend\" END "
                              "WHERE \"data_id\" = ?1 AND \"card_id\" = ?2";

// REPLACE drops the door's earlier row, so its four counts fall back to 0 and do not leak into the
// new run.
const char kBeginRun[] =
    "INSERT OR REPLACE INTO " QEL_SYNC " (\"data_id\", \"started\", \"ended\", \"result\") VALUES (?1, ?2, NULL, ?3)";
// An update only: for a door without a row from kBeginRun it changes nothing.
const char kEndRun[] = "UPDATE " QEL_SYNC
                       " SET \"ended\" = ?2, \"result\" = ?3, \"total\" = ?4, \"acknowledged\" = ?5, "
                       "\"refused\" = ?6, \"unknown\" = ?7 WHERE \"data_id\" = ?1";
const char kUnfinishedRuns[] = "SELECT \"data_id\" FROM " QEL_SYNC " WHERE \"result\" = ?1 ORDER BY \"data_id\"";
const char kRuns[] = "SELECT \"data_id\", \"started\", \"ended\", \"result\" FROM " QEL_SYNC;

}  // namespace qelhost::ledger_sql

namespace qelhost {

const char* Text(WantedState s) { return s == WantedState::kPresent ? QEL_PRESENT : QEL_ABSENT; }

const char* Text(ToldAction a) {
  switch (a) {
    case ToldAction::kAdd:
      return "add";
    case ToldAction::kDelete:
      return "delete";
    case ToldAction::kNothing:
      break;
  }
  return "";
}

// The two words from macros also stand inside statements above, so both uses must stay equal for
// comparisons on stored rows to match. The others reach the table only as bound values.
const char* Text(TellOutcome o) {
  switch (o) {
    case TellOutcome::kSent:
      return QEL_SENT;
    case TellOutcome::kAcknowledged:
      return QEL_ACKNOWLEDGED;
    case TellOutcome::kRefused:
      return "refused";
    case TellOutcome::kUnknown:
      return "unknown";
    case TellOutcome::kNone:
      break;
  }
  return "";
}

// "change" has no counterpart in ToldAction, whose words are only "add" and "delete"; neither
// table has a column for this kind.
const char* Text(PendingChange c) {
  switch (c) {
    case PendingChange::kAdd:
      return "add";
    case PendingChange::kChange:
      return "change";
    case PendingChange::kDelete:
      return "delete";
    case PendingChange::kNone:
      break;
  }
  return "";
}

}  // namespace qelhost

#undef QEL_ACKNOWLEDGED
#undef QEL_SENT
#undef QEL_ABSENT
#undef QEL_PRESENT
#undef QEL_ROW_COLUMNS
#undef QEL_SYNC
#undef QEL_LEDGER
