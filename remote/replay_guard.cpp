/*
 * Keeps used request ids in a SQLite table whose primary key does the duplicate check. Remember
 * needs the table that MakeTables makes; it inserts the pair and reads the answer from the number
 * of rows changed. Old rows are cleared in the same transaction. Its database faults come back as
 * a refusal, while the constructor throws.
 */
#include "remote/replay_guard.h"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "cards/table_versions.h"

namespace remote {
namespace {

// The runner's other connections to the file (the door's store, the audit
// trail, the ledger) hold its write lock for short transactions only.
constexpr int kBusyMs = 2000;
// Forgetting is a scan of the time index: once in this many seconds is
// enough to keep the table to about two windows of requests.
constexpr std::int64_t kForgetEveryS = 10;

constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS qelhost_remote_request ("
    "client TEXT NOT NULL, request_id TEXT NOT NULL, issued_at INTEGER NOT NULL, received_at INTEGER NOT NULL, "
    "PRIMARY KEY (client, request_id))";
constexpr char kReceivedIndex[] =
    "CREATE INDEX IF NOT EXISTS qelhost_remote_request_received ON qelhost_remote_request(received_at)";
constexpr char kInsert[] =
    "INSERT OR IGNORE INTO qelhost_remote_request (client, request_id, issued_at, received_at) VALUES (?, ?, ?, ?)";
constexpr char kForget[] = "DELETE FROM qelhost_remote_request WHERE received_at < ?";

}  // namespace

ReplayGuard::ReplayGuard(const std::string& path) {
  try {
    db_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, kBusyMs);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": cannot open the request ids' database: " + e.what());
  }
}

ReplayGuard::~ReplayGuard() = default;

void ReplayGuard::MakeTables() {
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  qelhost::UpgradeTable(*db_, kRequestTable, {[](SQLite::Database& db) {
    db.exec(kCreate);
    db.exec(kReceivedIndex);
  }});
  transaction.commit();
}

std::optional<Refusal> ReplayGuard::Remember(const std::string& client, const std::string& id, std::int64_t issued_at,
                                             std::int64_t received_at, int window_s) {
  try {
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    // last_forget_ starts at 0, so the first call normally clears; a clock set back also clears,
    // or the next clearing would wait until the old time was passed.
    const bool forget = received_at - last_forget_ >= kForgetEveryS || received_at < last_forget_;
    if (forget) {
      SQLite::Statement forget(*db_, kForget);
      // With a 60 s window and received_at 1000, rows received before 880 go and one at 880 stays.
      forget.bind(1, received_at - 2 * static_cast<std::int64_t>(window_s));
      forget.exec();
    }
    SQLite::Statement insert(*db_, kInsert);
    insert.bind(1, client);
    insert.bind(2, id);
    insert.bind(3, issued_at);
    insert.bind(4, received_at);
    // The insert ignores a pair already in the table, so exec() changes 0 rows for a replay and 1
    // for a new id.
    const bool recorded = insert.exec() == 1;
    transaction.commit();
    // Set only after the commit: a failure rolls the deletion back, and the next call tries it
    // again.
    if (forget) last_forget_ = received_at;
    if (!recorded) return Refusal{"replayed", "request " + id + " was seen before from " + client};
    return std::nullopt;
  } catch (const std::exception& e) {
    return Refusal{"unavailable", std::string("the request ids cannot be recorded: ") + e.what()};
  }
}

}  // namespace remote
