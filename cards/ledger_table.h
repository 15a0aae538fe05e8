#pragma once

// The card ledger's two tables in the event database, door_card_ledger (one
// row per door and card) and door_card_sync (one row per door: its last
// sync run): the one place that spells their names, columns and
// statements. Parameters are numbered as each statement's comment says.

namespace qelhost {

inline constexpr char kLedgerTable[] = "door_card_ledger";
inline constexpr char kSyncTable[] = "door_card_sync";

namespace ledger_sql {

// CREATE TABLE texts of version 1.
extern const char kCreateLedger[];
extern const char kCreateSync[];

// Every column of a row, in the order ReadLedgerRow reads them (card_ledger.cpp).
extern const char kSelectRows[];
// kSelectRows of one door (?1), by card id.
extern const char kSelectDoorRows[];
// kSelectRows of door ?1, card ?2.
extern const char kSelectRow[];
// What PendingOf reads of every row, by door: wanted, told, outcome,
// resend, and whether the told number and end date are the wanted ones
// (counted in C++: a GROUP BY over these sorts every row, several times
// slower than reading them).
extern const char kRowKinds[];

// A new present row: door ?1, card ?2, number ?3, end date ?4.
extern const char kInsertPresent[];
// A row's wanted state: door ?1, card ?2, number ?3, end date ?4, wanted
// ?5; its attempts count again from 0.
extern const char kSetWanted[];
// Card ids of door ?1's present rows.
extern const char kPresentIds[];
// Present rows of door ?1 (every door when NULL) marked for resending.
extern const char kMarkResend[];
// A request going out: door ?1, card ?2, told ?3, told number ?4, told end
// date ?5, told at ?6.
extern const char kRecordSent[];
// How it went: door ?1, card ?2, outcome ?3 (an acknowledgement clears the
// resend mark).
extern const char kRecordOutcome[];

// Sync runs. Begin: door ?1, started ?2, result ?3 (sync_result::kRunning).
extern const char kBeginRun[];
// End: door ?1, ended ?2, result ?3, total ?4, acknowledged ?5, refused ?6,
// unknown ?7.
extern const char kEndRun[];
// Doors whose last run has result ?1 (sync_result::kRunning): unfinished.
extern const char kUnfinishedRuns[];
// data_id, started, ended, result of every door's last run.
extern const char kRuns[];

}  // namespace ledger_sql
}  // namespace qelhost
