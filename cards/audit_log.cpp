/*
 * Stores audit entries in an SQLite table and hands them back through a filter. The connection
 * opened by the constructor serves the table's making, writing and reading; Record needs the table
 * to exist already, while Read copes with its absence. Read takes its SELECT from AuditSelectText
 * and lets Bind fill the named parameters. UserName stands apart from the database and turns a uid
 * into the text an entry can carry as its user.
 */
#include "cards/audit_log.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "cards/audit_table.h"
#include "cards/table_versions.h"
#include "device_types/door/event_table.h"
#include "host/local_clock.h"
#include "store/time_text.h"

namespace qelhost {
namespace {

constexpr const char* kTable = kAuditTable;
// A reader waits this long for the runner's write to end; the runner as long
// for a reader's.
constexpr int kBusyMs = 2000;

constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS qelhost_audit ("
    "id INTEGER PRIMARY KEY, time TEXT NOT NULL, user TEXT NOT NULL, action TEXT NOT NULL, "
    "data_id INTEGER NOT NULL DEFAULT 0, card_id INTEGER NOT NULL DEFAULT 0, "
    "details TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '')";
// A reader bounds its entries by time most of all.
constexpr char kTimeIndex[] = "CREATE INDEX IF NOT EXISTS qelhost_audit_time ON qelhost_audit(time)";
constexpr char kInsert[] =
    "INSERT INTO qelhost_audit (time, user, action, data_id, card_id, details, outcome) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Each condition must match the one that adds the clause in AuditSelectText. SQLiteCpp throws on
// binding a name the statement lacks, and a comparison with a parameter left unbound is one with
// NULL, which matches no row.
void Bind(SQLite::Statement& query, const AuditFilter& filter) {
  if (filter.data_id) query.bind(":data_id", static_cast<std::int64_t>(*filter.data_id));
  if (filter.card_id) query.bind(":card_id", *filter.card_id);
  if (!filter.since.empty()) query.bind(":since", filter.since);
  if (!filter.until.empty()) query.bind(":until_end", TimeUpToValue(filter.until));
  if (filter.after_id) query.bind(":after_id", static_cast<std::int64_t>(*filter.after_id));
  if (filter.limit) query.bind(":limit", static_cast<std::int64_t>(*filter.limit));
}

}  // namespace

AuditLog::AuditLog(const std::string& path, bool writable) {
  try {
    db_ = std::make_unique<SQLite::Database>(path, writable ? SQLite::OPEN_READWRITE : SQLite::OPEN_READONLY, kBusyMs);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": cannot open the audit trail's database: " + e.what());
  }
}

AuditLog::~AuditLog() = default;

void AuditLog::MakeTables() {
  // Uncommitted, the transaction rolls back in its destructor, so a throw on the way leaves no
  // table without its index.
  SQLite::Transaction transaction(*db_);
  UpgradeTable(*db_, kTable, {[](SQLite::Database& db) {
    db.exec(kCreate);
    db.exec(kTimeIndex);
  }});
  transaction.commit();
}

std::int64_t AuditLog::Record(AuditEntry entry) {
  if (entry.time.empty()) entry.time = store::time_to_text(LocalClock::NowSecond()).value_or(std::string());
  SQLite::Statement insert(*db_, kInsert);
  insert.bind(1, entry.time);
  insert.bind(2, entry.user);
  insert.bind(3, entry.action);
  insert.bind(4, static_cast<std::int64_t>(entry.data_id));
  insert.bind(5, entry.card_id);
  insert.bind(6, entry.details);
  insert.bind(7, entry.outcome);
  insert.exec();
  // `id` is an INTEGER PRIMARY KEY and so the rowid itself.
  return db_->getLastInsertRowid();
}

void AuditLog::Read(const AuditFilter& filter, const std::function<void(const AuditEntry&)>& each) const {
  // The look for the table and the SELECT see one state of the database. The transaction stays
  // open while `each` runs and ends by rollback, which loses nothing since only reads happen.
  SQLite::Transaction snapshot(*db_, SQLite::TransactionBehavior::DEFERRED);
  // A database from before the audit trail holds no entries yet.
  if (!db_->tableExists(kTable)) return;
  SQLite::Statement query(*db_, AuditSelectText(filter));
  Bind(query, filter);
  // Reused for every row: a callback that keeps an entry must copy it.
  AuditEntry entry;
  while (query.executeStep()) {
    entry.id = query.getColumn(0).getInt64();
    entry.time = query.getColumn(1).getString();
    entry.user = query.getColumn(2).getString();
    entry.action = query.getColumn(3).getString();
    entry.data_id = static_cast<unsigned int>(query.getColumn(4).getInt64());
    entry.card_id = query.getColumn(5).getInt64();
    entry.details = query.getColumn(6).getString();
    entry.outcome = query.getColumn(7).getString();
    each(entry);
  }
}

std::string UserName(unsigned int uid) {
  // sysconf gives -1 when there is no fixed limit; 1024 is then only the first try.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int fault = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // From 1024 the buffer doubles up to 1048576 bytes; ERANGE at that size falls through to the
    // "uid N" text.
    if (fault == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (fault == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    return "uid " + std::to_string(uid);
  }
}

}  // namespace qelhost
