#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_types/card_requests.h"

namespace SQLite {
class Database;
}

namespace qelhost {

// Whether a door's controller should hold a card.
enum class WantedState { kPresent, kAbsent };
// What the controller was last told of a card, and how that went.
enum class ToldAction { kNothing, kAdd, kDelete };
enum class TellOutcome { kNone, kSent, kAcknowledged, kRefused, kUnknown };
// What a sync still has to do for one row.
enum class PendingChange { kNone, kAdd, kChange, kDelete };

// Their texts in the table, in list filters and in JSON: "present",
// "absent"; "add", "delete" (kNothing: ""); "sent", "acknowledged",
// "refused", "unknown" (kNone: ""); "add", "change", "delete" (kNone: "").
const char* Text(WantedState s);
const char* Text(ToldAction a);
const char* Text(TellOutcome o);
const char* Text(PendingChange c);
std::optional<TellOutcome> TellOutcomeFromText(const std::string& text);

// One row of the ledger: one card for one door.
struct LedgerRow {
  unsigned int data_id = 0;
  CardEntry card;  // as wanted (for an absent card, as last wanted present)
  WantedState wanted = WantedState::kPresent;
  ToldAction told = ToldAction::kNothing;
  CardEntry told_card;  // number and end date the controller was last told (empty for a deletion)
  TellOutcome outcome = TellOutcome::kNone;
  std::string told_at;  // local time "YYYY-MM-DD HH:MM:SS", empty when never told
  int attempts = 0;     // requests sent for the current wanted state
  bool resend = false;  // sent again whatever it was told (a replaced controller)
};

// What the row asks of a sync: an absent card the controller was never told
// of needs nothing; a present one acknowledged with its number and end date
// needs nothing unless it is to be sent again.
PendingChange PendingOf(const LedgerRow& row);

// One card of an import, with the doors (data ids) it is wanted at.
struct WantedCard {
  CardEntry card;
  std::vector<unsigned int> data_ids;
  std::size_t line = 0;  // where the import file gave it, for messages
};

// How many rows an import or a change touched.
struct LedgerChanges {
  std::size_t added = 0;      // new present rows (or absent rows made present)
  std::size_t changed = 0;    // present rows whose number or end date changed
  std::size_t removed = 0;    // present rows made absent
  std::size_t unchanged = 0;  // present rows the change left as they were
};

// A sync run's result in door_card_sync.
namespace sync_result {
inline constexpr char kRunning[] = "running";
inline constexpr char kDone[] = "done";      // every change acknowledged
inline constexpr char kFailed[] = "failed";  // some ended refused or unknown
inline constexpr char kStopped[] = "stopped";
}  // namespace sync_result

// What a sync run ended with, kept beside its result.
struct SyncRunCounts {
  std::size_t total = 0;
  std::size_t acknowledged = 0;
  std::size_t refused = 0;
  std::size_t unknown = 0;
};

// One door's figures, for `cards status`, `ctl status` and the metrics.
struct DoorCardSummary {
  unsigned int data_id = 0;
  std::size_t wanted = 0;        // present rows
  std::size_t acknowledged = 0;  // present rows needing nothing: the controller acknowledged them as they are
  std::size_t pending = 0;       // rows needing a request (PendingOf != kNone)
  std::size_t refused = 0;       // pending rows whose last request was refused
  std::size_t unknown = 0;       // pending rows whose last request went unanswered
  // The last sync run of this door: times (local, text form), empty when
  // none; result "running", "done" (every change acknowledged), "failed"
  // (some refused or unknown) or "stopped" (the runner stopped in it).
  std::string last_sync_started;
  std::string last_sync_ended;
  std::string last_sync_result;
};

// The card ledger: what each door's controller is meant to hold and what it
// was told, in tables of their own in the unit's event database (the
// controller's list cannot be read back over the line, so this is the
// record). Made and brought up to date by MakeTables, which the runner calls
// at start; every change is one transaction, so a refused import or a crash
// leaves the ledger as it was before it.
//
// One object per thread: it holds one connection.
class CardLedger {
 public:
  // Opens the database file at `path` (which must exist). Throws
  // std::runtime_error naming the file when it cannot be opened or holds a
  // newer ledger than this program knows.
  explicit CardLedger(const std::string& path);
  ~CardLedger();
  CardLedger(const CardLedger&) = delete;
  CardLedger& operator=(const CardLedger&) = delete;

  // Makes the ledger's tables, or brings an older version's up to date, in
  // one transaction; throws std::runtime_error naming the file when a newer
  // program made them.
  void MakeTables();

  // An import's cards. With `replace` every present row at one of
  // `replace_doors` that the import does not name becomes absent. A card
  // named twice for one door is the caller's to refuse before this.
  LedgerChanges Import(const std::vector<WantedCard>& cards, bool replace,
                       const std::vector<unsigned int>& replace_doors);
  // What Import would change, changing nothing.
  LedgerChanges ImportPreview(const std::vector<WantedCard>& cards, bool replace,
                              const std::vector<unsigned int>& replace_doors);
  // One checked card wanted at `data_ids`, as an import of it alone.
  LedgerChanges Add(const CardEntry& card, const std::vector<unsigned int>& data_ids);
  // Rows of `card_id` made absent; those never present are left alone.
  LedgerChanges Remove(std::int64_t card_id, const std::vector<unsigned int>& data_ids);

  // Rows by door then card id, of one door or all. `state` is one of
  // "present", "absent" (the wanted state), "pending" (PendingOf != kNone),
  // "acknowledged" (needing nothing, the last request acknowledged),
  // "refused", "unknown" (pending, the last request so), or empty for every
  // row; any other text throws std::invalid_argument.
  std::vector<LedgerRow> Rows(std::optional<unsigned int> door, const std::string& state) const;
  // The rows of `card_ids` at `doors`, by door then card id; a card the
  // ledger has no row of at a door is left out.
  std::vector<LedgerRow> CardRows(const std::vector<unsigned int>& doors,
                                  const std::vector<std::int64_t>& card_ids) const;
  // One row, none when the ledger has no such row.
  std::optional<LedgerRow> Row(unsigned int door, std::int64_t card_id) const;
  // The rows of `door` that need a request, by card id.
  std::vector<LedgerRow> Pending(unsigned int door) const;
  // Every present row of `door` (all doors when empty) is sent again at the
  // next sync: a replaced or reset controller.
  std::size_t MarkResend(std::optional<unsigned int> door);

  // A request is about to go out for the row (told and told_card recorded,
  // outcome "sent", attempts + 1), and how it went once its reply was taken
  // (an acknowledged request clears resend).
  void RecordSent(unsigned int door, std::int64_t card_id, ToldAction told, const CardEntry& told_card);
  void RecordOutcome(unsigned int door, std::int64_t card_id, TellOutcome outcome);

  // Sync runs, one row per door: a run begun and not ended is one the runner
  // was stopped in, which its next start carries on (CardSync::Resume; one
  // found unfinished with nothing of it left to do is ended "stopped").
  void BeginSyncRun(unsigned int door);
  void EndSyncRun(unsigned int door, const std::string& result, const SyncRunCounts& counts = {});
  std::vector<unsigned int> UnfinishedSyncRuns() const;

  // Figures of `doors` in their order (zeros for a door the ledger has no
  // row of), or of every door it has rows or runs of, by data id, when empty.
  std::vector<DoorCardSummary> Summary(const std::vector<unsigned int>& doors) const;

 private:
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace qelhost
