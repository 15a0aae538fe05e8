#pragma once

#include "cli/events_command.h"

namespace CLI {
class App;
}

namespace qelhost {

// The options of TableReadOptions, as `events` and `audit` both take them:
// --config/--db (one or the other), --since, --until, --limit, --after-id
// and --format; `rows` names what is read ("events", "entries") in the help.
void AddTableReadOptions(CLI::App& app, TableReadOptions& options, const std::string& rows);

}  // namespace qelhost
