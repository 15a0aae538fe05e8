#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace qelhost {

// One thing done through the unit that changes who may enter or opens a
// door: when (local time "YYYY-MM-DD HH:MM:SS"), who (the local user the
// control socket's peer credentials name, "uid 1000" when the uid has no
// name), what ("door open", "card add", "card delete", "cards import",
// "cards sync", "ioctl <code>"), at which door (0 for none), the card (0 for
// none), details (free text: the import's counts, a raw request's text) and
// the outcome ("acknowledged", "refused", "unknown", "changed", "refused
// file", ...).
struct AuditEntry {
  std::int64_t id = 0;  // given by the table
  std::string time;
  std::string user;
  std::string action;
  unsigned int data_id = 0;
  std::int64_t card_id = 0;
  std::string details;
  std::string outcome;
};

// Which entries a reader wants: as `qelhost events` filters its rows.
struct AuditFilter {
  std::optional<unsigned int> data_id;
  std::optional<std::int64_t> card_id;
  std::string since;  // bounds in the time text form, as events' TimeBound gives them; empty for none
  std::string until;
  std::optional<long long> limit;     // the newest this many; after a cursor, the first
  std::optional<long long> after_id;  // only ids above this
};

// The audit trail: a table of its own in the unit's event database, apart
// from the controllers' own records in the event table. Written by the
// runner only; read by `qelhost audit`.
class AuditLog {
 public:
  // Opens the database file at `path` for writing (`writable`) or reading.
  AuditLog(const std::string& path, bool writable);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Makes its table, or brings an older version's up to date.
  void MakeTables();
  // Stores one entry (its time taken now when empty) and gives its id.
  std::int64_t Record(AuditEntry entry);
  // Entries oldest first, handed one by one as read.
  void Read(const AuditFilter& filter, const std::function<void(const AuditEntry&)>& each) const;

 private:
  std::unique_ptr<SQLite::Database> db_;
};

// The local user a uid names ("root", "operator"), or "uid N".
std::string UserName(unsigned int uid);

}  // namespace qelhost
