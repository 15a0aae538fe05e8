#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/sync_progress.h"

namespace qelhost {

// What `qelhost cards` was asked, once its options are read and the
// runner's control socket is found.
struct CardsOptions {
  std::string socket;
  // import
  std::string file;
  std::string format = "auto";  // auto, csv or jsonl
  bool replace = false;
  bool truncate = false;
  bool dry_run = false;
  // add, delete
  long long card_id = 0;
  std::string number;
  std::string end_date;
  std::vector<unsigned int> doors;  // --door, repeated; none: every door with card lists
  bool no_sync = false;
  // diff, sync, list
  std::optional<unsigned int> door;
  bool all = false;
  bool quiet = false;
  std::string state;                  // list: present, absent, pending, acknowledged, refused, unknown
  std::string list_format = "table";  // list: table, csv or jsonl
  // How the progress of a sync is shown, and how often it is asked for.
  ProgressStyle progress = ProgressStyle::kLines;
  std::chrono::milliseconds progress_poll{500};
};

// Each runs one subcommand against the runner and gives its exit code: 0
// done, 1 refused (a file with errors, a card that ended refused or
// unknown), failed or a runner that cannot be reached, 2 wrong options.
// What it prints goes to `out`, messages to `err`.
int CardsImport(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsAdd(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsDelete(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsDiff(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsSync(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsList(const CardsOptions& options, std::ostream& out, std::ostream& err);
int CardsStatus(const CardsOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qelhost
