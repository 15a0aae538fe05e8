// qelhost events [--config FILE | --db FILE] [--data-id N] [--card N] [--since TIME] [--until TIME] [--limit N]
//                [--after-id N] [--follow] [--format table|csv|json|jsonl]
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/events_command.h"
#include "cli/read_options.h"
#include "cli/subcommands.h"
#include "device_types/door/event_table.h"
#include "runner/install_paths.h"

namespace qelhost {
namespace {

// The text repeats what the code decides elsewhere: the 10 is kFollowFirstRows and the exit codes
// are RunEvents' return values, so a change there needs one here.
constexpr char kEventsExitCodes[] =
    "TIME is YYYY-MM-DD[ HH:MM[:SS]], local time as stored; both bounds are inclusive.\n"
    "--follow prints the newest 10 first (or what --limit/--after-id pick) and runs until SIGINT or SIGTERM.\n"
    "Exit codes: 0 printed (also when no row matches; follow mode stopped); 1 the database cannot be read (missing, "
    "not SQLite,\n"
    "no event table); 2 wrong options or a configuration that cannot be read.";

}  // namespace

// CLI11 keeps references into the options and fills them while parsing, after this function has
// returned. The callback's copy of the shared pointer keeps them alive until it runs.
Subcommand AddEventsCommand(CLI::App& app) {
  auto options = std::make_shared<EventsOptions>();
  CLI::App* events = app.add_subcommand("events", "print the stored door events, oldest first, read-only");
  AddTableReadOptions(*events, *options, "events");
  events->add_option("--data-id", options->data_id, "only this device's events")->check(CLI::NonNegativeNumber);
  events->add_option("--card", options->card,
                     std::string("only this card number's events (") + EventColumnName(kCardNoColumn) + " as stored)");
  events->add_flag("--follow", options->follow, "then print each event as it is stored, until interrupted");
  events->footer(kEventsExitCodes);
  return {events, [options] {
            // Filled in only when both are empty: EventDatabaseFile lets a named configuration win
            // over `db`, so a default set beside --db would read the wrong file.
            if (options->config.empty() && options->db.empty()) options->config = kInstalledConfig;
            return RunEvents(*options, std::cout, std::cerr);
          }};
}

}  // namespace qelhost
