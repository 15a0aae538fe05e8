// qelhost events [--config FILE | --db FILE] [--data-id N] [--since TIME] [--until TIME] [--limit N]
//                [--format table|csv|json]
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/events_command.h"
#include "cli/subcommands.h"
#include "runner/install_paths.h"

namespace qelhost {
namespace {

constexpr char kEventsExitCodes[] =
    "TIME is YYYY-MM-DD[ HH:MM[:SS]], local time as stored; both bounds are inclusive.\n"
    "Exit codes: 0 printed (also when no row matches); 1 the database cannot be read (missing, not SQLite,\n"
    "no event table); 2 wrong options or a configuration that cannot be read.";

}  // namespace

Subcommand AddEventsCommand(CLI::App& app) {
  auto options = std::make_shared<EventsOptions>();
  CLI::App* events = app.add_subcommand("events", "print the stored door events, oldest first, read-only");
  CLI::Option* events_config = events->add_option(
      "--config", options->config,
      std::string("read the event database in this configuration's data_dir (default: ") + kInstalledConfig + ")");
  CLI::Option* events_db = events->add_option("--db", options->db, "read this event database file");
  events_config->excludes(events_db);
  events_db->excludes(events_config);
  events->add_option("--data-id", options->data_id, "only this device's events")->check(CLI::NonNegativeNumber);
  events->add_option("--since", options->since, "only events at or after TIME");
  events->add_option("--until", options->until, "only events at or before TIME");
  events->add_option("--limit", options->limit, "only the newest N (still printed oldest first)")
      ->check(CLI::PositiveNumber);
  events->add_option("--format", options->format, "table, csv (RFC 4180) or json (an array of objects)")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  events->footer(kEventsExitCodes);
  return {events, [options] {
            if (options->config.empty() && options->db.empty()) options->config = kInstalledConfig;
            return RunEvents(*options, std::cout, std::cerr);
          }};
}

}  // namespace qelhost
