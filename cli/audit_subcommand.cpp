// qelhost audit [--config FILE | --db FILE] [--door ID] [--card ID] [--since T] [--until T] [--limit N]
//               [--after-id N] [--format table|csv|json|jsonl]
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/audit_command.h"
#include "cli/read_options.h"
#include "cli/subcommands.h"
#include "runner/install_paths.h"

namespace qelhost {

Subcommand AddAuditCommand(CLI::App& app) {
  // The parser keeps references to these fields and fills them after this function has returned;
  // the callback's copy of the pointer keeps them alive until then.
  auto options = std::make_shared<AuditOptions>();
  CLI::App* audit = app.add_subcommand(
      "audit", "print the audit trail (card changes, syncs, door openings, raw requests), oldest first, read-only");
  AddTableReadOptions(*audit, *options, "entries");
  audit->add_option("--door", options->door, "only this door's entries (data id)");
  audit->add_option("--card", options->card, "only this card id's entries");
  audit->footer(
      "TIME is YYYY-MM-DD[ HH:MM[:SS]], local time; both bounds are inclusive.\n"
      "Exit codes: 0 printed (also when no entry matches); 1 the database cannot be read (missing, not SQLite,\n"
      "no audit table); 2 wrong options or a configuration that cannot be read.");
  return {audit, [options] {
            // Decided when the command runs, because the fields are still empty while options are
            // being declared. The installed configuration is used only when neither option was
            // given: with --db alone, config stays empty.
            if (options->config.empty() && options->db.empty()) options->config = kInstalledConfig;
            return RunAudit(*options, std::cout, std::cerr);
          }};
}

}  // namespace qelhost
