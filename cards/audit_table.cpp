/*
 * Builds the audit table's SELECT from a filter and runs it through EventReader and the sqlite3 C
 * API. Where turns the bounds that are set into clauses with named parameters, AuditSelectText
 * adds order and limit, and ReadAuditEntries binds the values and makes an entry of each row. Rows
 * are read by column number, here and in AuditLog::Read, so a change to the order in kColumns must
 * be made in both.
 */
#include "cards/audit_table.h"

#include <sqlite3.h>

#include "device_types/door/event_reader.h"
#include "device_types/door/event_table.h"

namespace qelhost {
namespace {

constexpr char kColumns[] = "id, time, user, action, data_id, card_id, details, outcome";

// With a data id and a lower time bound this gives " WHERE data_id = :data_id AND time >= :since";
// an empty filter gives no text. Values stay out of the text and are bound later.
std::string Where(const AuditFilter& filter) {
  std::string where;
  auto add = [&where](const char* condition) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
  };
  if (filter.data_id) add("data_id = :data_id");
  if (filter.card_id) add("card_id = :card_id");
  if (!filter.since.empty()) add("time >= :since");
  if (!filter.until.empty()) add("time <= :until_end");
  if (filter.after_id) add("id > :after_id");
  return where;
}

std::string Text(sqlite3_stmt* stmt, int column) {
  // SQLite gives a null pointer for a NULL column, from which a std::string must not be built.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

std::string AuditSelectText(const AuditFilter& filter) {
  const std::string select = std::string("SELECT ") + kColumns + " FROM " + kAuditTable + Where(filter);
  if (!filter.limit) return select + " ORDER BY id";
  // After a cursor the first `limit`, as `qelhost events` takes them: a
  // script resuming from the last id it printed then misses none.
  if (filter.after_id) return select + " ORDER BY id LIMIT :limit";
  // With ids 1 to 5 and a limit of 2, the inner SELECT takes 5 and 4 and the outer one puts them
  // back as 4, 5.
  return std::string("SELECT ") + kColumns + " FROM (" + select + " ORDER BY id DESC LIMIT :limit) ORDER BY id";
}

void ReadAuditEntries(const std::string& file, const AuditFilter& filter,
                      const std::function<void(const AuditEntry&)>& each) {
  EventReader reader(file);
  bool made = false;
  reader.ForEachRow(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name",
      [](sqlite3_stmt* stmt) { BindNamed(stmt, ":name", kAuditTable); }, [&made](sqlite3_stmt*) { made = true; });
  // Preparing a SELECT on a table that does not exist is an error in SQLite, so the second query
  // must not be reached.
  if (!made) return;
  AuditEntry entry;
  reader.ForEachRow(
      AuditSelectText(filter),
      [&filter](sqlite3_stmt* stmt) {
        if (filter.data_id) BindNamed(stmt, ":data_id", *filter.data_id);
        if (filter.card_id) BindNamed(stmt, ":card_id", *filter.card_id);
        BindNamed(stmt, ":since", filter.since);
        BindNamed(stmt, ":until_end", TimeUpToValue(filter.until));
        if (filter.after_id) BindNamed(stmt, ":after_id", *filter.after_id);
        if (filter.limit) BindNamed(stmt, ":limit", *filter.limit);
      },
      [&](sqlite3_stmt* stmt) {
        entry.id = sqlite3_column_int64(stmt, 0);
        entry.time = Text(stmt, 1);
        entry.user = Text(stmt, 2);
        entry.action = Text(stmt, 3);
        entry.data_id = static_cast<unsigned int>(sqlite3_column_int64(stmt, 4));
        entry.card_id = sqlite3_column_int64(stmt, 5);
        entry.details = Text(stmt, 6);
        entry.outcome = Text(stmt, 7);
        each(entry);
      });
}

}  // namespace qelhost
