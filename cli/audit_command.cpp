/*
 * Turns the parsed options into a filter, reads the matching entries and hands each to the chosen
 * printer as a JSON record. The database file, the time bounds and the format are settled first,
 * so wrong usage exits with 2 before any entry is read; a failed read exits with 1.
 */
#include "cli/audit_command.h"

#include <memory>

#include <json/value.h>

#include "cards/audit_table.h"
#include "cli/record_printer.h"
#include "device_types/door/event_reader.h"

namespace qelhost {
namespace {

constexpr int kReadErrorExit = 1;
constexpr int kUsageExit = 2;

// The keys are spelled as the column names RunAudit gives the printer; the two lists must change
// together.
Json::Value Record(const AuditEntry& entry) {
  Json::Value record(Json::objectValue);
  record["id"] = static_cast<Json::Int64>(entry.id);
  record["time"] = entry.time;
  record["user"] = entry.user;
  record["action"] = entry.action;
  record["data_id"] = entry.data_id;
  record["card_id"] = static_cast<Json::Int64>(entry.card_id);
  record["details"] = entry.details;
  record["outcome"] = entry.outcome;
  return record;
}

}  // namespace

int RunAudit(const AuditOptions& options, std::ostream& out, std::ostream& err) {
  std::string file;
  if (!EventDatabaseFile(options.config, options.db, "qelhost audit", file, err)) return kUsageExit;
  AuditFilter filter;
  filter.data_id = options.door;
  filter.card_id = options.card;
  filter.limit = options.limit;
  filter.after_id = options.after_id;
  if (!TimeBounds(options.since, options.until, "qelhost audit", filter.since, filter.until, err)) return kUsageExit;
  std::unique_ptr<RecordPrinter> printer = RecordPrinter::Make(
      options.format, {"id", "time", "user", "action", "data_id", "card_id", "details", "outcome"}, out);
  if (!printer) {
    err << "qelhost audit: --format: \"" << options.format << "\" is not table, csv, json or jsonl" << std::endl;
    return kUsageExit;
  }
  try {
    // Rows go to the printer from inside the read, so an error skips Finish but does not take back
    // rows already handed over.
    ReadAuditEntries(file, filter, [&](const AuditEntry& entry) { printer->Row(Record(entry)); });
  } catch (const EventReadError& e) {
    err << "qelhost audit: " << e.what() << std::endl;
    return kReadErrorExit;
  }
  printer->Finish();
  return 0;
}

}  // namespace qelhost
