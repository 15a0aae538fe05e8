/*
 * Declares the options shared by the commands that read a table, binding each one to a field of
 * the caller's TableReadOptions.
 */
#include "cli/read_options.h"

#include <CLI/CLI.hpp>

#include "runner/install_paths.h"

namespace qelhost {

// `options` is bound by reference and written during parsing, so it must outlive `app`'s parse.
void AddTableReadOptions(CLI::App& app, TableReadOptions& options, const std::string& rows) {
  CLI::Option* config = app.add_option(
      "--config", options.config,
      std::string("read the event database in this configuration's data_dir (default: ") + kInstalledConfig + ")");
  CLI::Option* db = app.add_option("--db", options.db, "read this event database file");
  // Giving both is a parse error, so a command sees at most one of the two set.
  config->excludes(db);
  db->excludes(config);
  app.add_option("--since", options.since, "only " + rows + " at or after TIME");
  app.add_option("--until", options.until, "only " + rows + " at or before TIME");
  app.add_option("--limit", options.limit, "only the newest N (still printed oldest first)")
      ->check(CLI::PositiveNumber);
  app.add_option("--after-id", options.after_id, "only ids above N, by id; --limit takes the first N")
      ->check(CLI::NonNegativeNumber);
  // The names must match those the printers' factories accept; "table" is shown as the default
  // from the field's initial value.
  app.add_option("--format", options.format,
                 "table, csv (RFC 4180), json (an array of objects) or jsonl (one object a line)")
      ->check(CLI::IsMember({"table", "csv", "json", "jsonl"}))
      ->capture_default_str();
}

}  // namespace qelhost
