// qelhost cards [--socket PATH | --config FILE]
//   import FILE [--replace] [--truncate] [--format auto|csv|jsonl] [--dry-run]
//   add CARD_ID NUMBER END_DATE [--door ID]... [--truncate] [--no-sync]
//   delete CARD_ID [--door ID]... [--no-sync]
//   diff [--door ID]
//   sync [--door ID] [--all] [--dry-run] [--quiet]
//   list [--door ID] [--state STATE] [--format table|csv|jsonl]
//   status
#include <unistd.h>

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/cards_command.h"
#include "cli/control_target.h"
#include "cli/subcommands.h"

namespace qelhost {
namespace {

constexpr char kCardsExitCodes[] =
    "Exit codes: 0 done; 1 refused (a file or card with errors; for sync, add and delete a card that ended\n"
    "refused or unknown), failed, or the runner cannot be reached; 2 wrong options or configuration.";

// One set of fields shared by all the subcommands, which works because a command line runs just
// one of them. `door` is a plain number whose 0 does not tell whether --door was given; the
// callback finds that out from the parser and fills options.door.
struct CardsArguments {
  ControlTarget target;
  CardsOptions options;
  unsigned int door = 0;
};

// For add and delete: the values collect in a vector, and an empty one means every door with card
// lists.
void AddDoorsOption(CLI::App& app, CardsOptions& options) {
  app.add_option("--door", options.doors,
                 "only this door (data id); repeat for more; default: every door with card lists");
}

// For diff, sync and list, which take a single door. It binds to the plain number, not to
// options.door, so it has no effect until the callback copies it over.
void AddDoorOption(CLI::App& app, CardsArguments& a) { app.add_option("--door", a.door, "only this door (data id)"); }

}  // namespace

Subcommand AddCardsCommand(CLI::App& app) {
  // The parser holds references into this object and writes to them after this function has
  // returned, so the callback shares ownership of it. The reference `o` is only used while
  // declaring options.
  auto a = std::make_shared<CardsArguments>();
  CardsOptions& o = a->options;
  CLI::App* cards = app.add_subcommand("cards", "keep the card ledger: who may enter at which door");
  AddControlTargetOptions(*cards, a->target);
  // Exactly one subcommand must follow, so a bare `qelhost cards` is refused by the parser before
  // the callback is run.
  cards->require_subcommand(1);
  cards->footer(kCardsExitCodes);

  CLI::App* import = cards->add_subcommand("import", "read a card file into the ledger, all or nothing");
  import->add_option("FILE", o.file, "CSV with a header (card_id,card_number,end_date,doors) or JSON lines")
      ->required();
  import->add_flag("--replace", o.replace, "the file is the whole list of every door with card lists");
  import->add_flag("--truncate", o.truncate, "cut card numbers over 11 bytes (a warning) instead of refusing them");
  import->add_option("--format", o.format, "the file's format; auto: JSON lines when it starts with '{'")
      ->check(CLI::IsMember({"auto", "csv", "jsonl"}))
      ->capture_default_str();
  import->add_flag("--dry-run", o.dry_run, "say what it would change, changing nothing");

  // Positional values are filled in the order they are declared here: CARD_ID, then NUMBER, then
  // END_DATE.
  CLI::App* add = cards->add_subcommand("add", "add or change one card, then sync the doors it is at");
  add->add_option("CARD_ID", o.card_id, "the card id the controller keys its list by")->required();
  add->add_option("NUMBER", o.number, "the card number text (at most 11 bytes)")->required();
  add->add_option("END_DATE", o.end_date, "the card's last valid day, e.g. 2025-06-30")->required();
  AddDoorsOption(*add, o);
  add->add_flag("--truncate", o.truncate, "cut a card number over 11 bytes (a warning) instead of refusing it");
  add->add_flag("--no-sync", o.no_sync, "change the ledger only; a later sync sends it");

  CLI::App* remove = cards->add_subcommand("delete", "delete one card, then sync the doors it was at");
  remove->add_option("CARD_ID", o.card_id, "the card id")->required();
  AddDoorsOption(*remove, o);
  remove->add_flag("--no-sync", o.no_sync, "change the ledger only; a later sync sends it");

  CLI::App* diff = cards->add_subcommand("diff", "what a sync would add, change and delete, sending nothing");
  AddDoorOption(*diff, *a);

  CLI::App* sync = cards->add_subcommand("sync", "send the ledger's changes to the controllers, with progress");
  AddDoorOption(*sync, *a);
  // Kept in a variable so that --dry-run can exclude it: a dry run prints the diff, and the diff
  // request cannot express sending everything again.
  CLI::Option* all = sync->add_flag("--all", o.all, "send every wanted card again (a replaced or reset controller)");
  sync->add_flag("--dry-run", o.dry_run, "print the diff instead, sending nothing")->excludes(all);
  sync->add_flag("--quiet", o.quiet, "no progress, only the summary");

  CLI::App* list = cards->add_subcommand("list", "the ledger's rows, by door then card id");
  AddDoorOption(*list, *a);
  list->add_option("--state", o.state, "only the rows in this state")
      ->check(CLI::IsMember({"present", "absent", "pending", "acknowledged", "refused", "unknown"}));
  // The parser turns away other values here with its own message; CardsList still checks the
  // format for callers that fill CardsOptions themselves.
  list->add_option("--format", o.list_format, "table, csv (RFC 4180) or jsonl (one object a line)")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->capture_default_str();

  CLI::App* status = cards->add_subcommand("status",
                                           "per door: wanted, acknowledged, pending, refused, unknown "
                                           "and the last sync");

  // The subcommand pointers belong to `app`, so it must still exist when the callback runs.
  return {cards, [a, import, add, remove, diff, sync, list, status] {
            // A copy, so the socket, door and progress style worked out below do not alter what
            // was parsed.
            CardsOptions options = a->options;
            if (!ResolveControlSocket(a->target, "qelhost cards", options.socket, std::cerr)) return kConfigErrorExit;
            // All three write to the same a->door, so its value does not show who set it. Only the
            // subcommand that was parsed and saw --door sets the optional; with `sync` alone it
            // stays empty, meaning every door.
            for (CLI::App* with_door : {diff, sync, list}) {
              if (with_door->parsed() && with_door->count("--door") > 0) options.door = a->door;
            }
            // --quiet wins over the terminal test. It is declared for sync only, so add and delete
            // show progress in their own sync. Progress goes to standard output, hence the test of
            // that stream: redirected to a file, it comes as plain lines.
            options.progress = options.quiet             ? ProgressStyle::kQuiet
                               : ::isatty(STDOUT_FILENO) ? ProgressStyle::kTerminal
                                                         : ProgressStyle::kLines;
            if (import->parsed()) return CardsImport(options, std::cout, std::cerr);
            if (add->parsed()) return CardsAdd(options, std::cout, std::cerr);
            if (remove->parsed()) return CardsDelete(options, std::cout, std::cerr);
            if (diff->parsed()) return CardsDiff(options, std::cout, std::cerr);
            if (sync->parsed()) return CardsSync(options, std::cout, std::cerr);
            if (list->parsed()) return CardsList(options, std::cout, std::cerr);
            if (status->parsed()) return CardsStatus(options, std::cout, std::cerr);
            // Not reached while one subcommand is required and each has its branch above; a new
            // subcommand without a branch would end here.
            return kConfigErrorExit;
          }};
}

}  // namespace qelhost
