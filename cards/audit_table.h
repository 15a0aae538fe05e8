#pragma once

#include <functional>
#include <string>

#include "cards/audit_log.h"

namespace qelhost {

// The audit trail's table as its readers see it: its name and the one
// SELECT of a filter, which AuditLog and `qelhost audit` both run.
constexpr char kAuditTable[] = "qelhost_audit";

// The entries of `filter`, oldest first (with a limit, the newest `limit`;
// after a cursor, the first), columns id, time, user, action, data_id, card_id, details, outcome;
// parameters :data_id, :card_id, :since, :until_end (the bound followed by
// "~", so that a fraction of its last second still belongs to it),
// :after_id and :limit.
std::string AuditSelectText(const AuditFilter& filter);

// `qelhost audit`'s reading: the entries of the event database `file`
// handed one by one, read through the sqlite3 C API as `qelhost events`
// reads (read-only, nothing created beside the file, no library of the
// runner's). A database from before the audit trail holds none. Throws
// EventReadError naming the file when it cannot be read.
void ReadAuditEntries(const std::string& file, const AuditFilter& filter,
                      const std::function<void(const AuditEntry&)>& each);

}  // namespace qelhost
