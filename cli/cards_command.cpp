/*
 * Carries out the card subcommands as a client of the runner: each builds a JSON request, sends it
 * through Ask and prints the reply. Import, diff, list and status end after one reply. Add and
 * delete go on to Sync unless told not to; Sync asks for the runs to start, and Watch then polls
 * their progress until none is running. Ask has already printed the reason when it gives nothing,
 * so its callers just return the failure code.
 */
#include "cli/cards_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <json/value.h>

#include "cli/record_printer.h"
#include "cli/subcommands.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "runner/control_server.h"

namespace qelhost {
namespace {

constexpr int kFailedExit = 1;

// A file's findings as a compiler gives them, "FILE:LINE: FIELD: message",
// warnings marked; `where` is "FILE" for an import and "qelhost cards add"
// for one card, which has no lines.
void PrintFindings(const Json::Value& findings, const std::string& where, bool lines, bool warning, std::ostream& err) {
  // A reply without this member yields a null value, which prints nothing, so callers need not
  // test for it.
  if (!findings.isArray()) return;
  for (const Json::Value& finding : findings) {
    std::string text = where;
    if (lines && finding["line"].isIntegral()) text += ":" + std::to_string(finding["line"].asLargestInt());
    text += ": ";
    const std::string field = finding["field"].isString() ? finding["field"].asString() : std::string();
    if (!field.empty()) text += field + ": ";
    if (warning) text += "warning: ";
    err << text << finding["message"].asString() << '\n';
  }
}

// One request and its reply when it says ok (and holds the array `list`,
// when named); otherwise why not, on `err` (with the findings of a refused
// file), and nothing.
std::optional<Json::Value> Ask(const std::string& socket, const Json::Value& request, const char* program,
                               std::ostream& err, const char* list = nullptr,
                               const std::string& findings_at = std::string(), bool lines = true) {
  try {
    Json::Value reply = ControlRequest(socket, request);
    // asBool would also convert a number, so the type is tested first: only a JSON true counts as
    // success.
    if (reply["ok"].isBool() && reply["ok"].asBool()) {
      // Checked here so that callers can loop over the list without testing it again.
      if (list == nullptr || reply[list].isArray()) return reply;
      err << program << ": unexpected reply from " << socket << ": no \"" << list << "\" list" << std::endl;
      return std::nullopt;
    }
    // The single findings come first and the overall reason last. Without `findings_at` they are
    // headed by the program name instead of a file.
    PrintFindings(reply["errors"], findings_at.empty() ? program : findings_at, lines, false, err);
    PrintFindings(reply["warnings"], findings_at.empty() ? program : findings_at, lines, true, err);
    err << program << ": " << (reply["error"].isString() ? reply["error"].asString() : "unexpected reply") << std::endl;
  } catch (const std::exception& e) {  // unreachable runner, or a reply of another shape
    err << program << ": " << e.what() << std::endl;
  }
  return std::nullopt;
}

Json::Value Command(const char* cmd) {
  Json::Value request(Json::objectValue);
  request["cmd"] = cmd;
  return request;
}

Json::Value Doors(const std::vector<unsigned int>& doors) {
  // The member is either the string "all" or an array of ids: no --door gives "all", doors 3 and 7
  // give [3,7].
  if (doors.empty()) return "all";
  Json::Value list(Json::arrayValue);
  for (unsigned int door : doors) list.append(door);
  return list;
}

// A count that is missing, negative or not a whole number reads as 0 instead of throwing.
std::size_t Count(const Json::Value& reply, const char* key) {
  return reply[key].isUInt64() ? static_cast<std::size_t>(reply[key].asUInt64()) : 0;
}

bool ReadFile(const std::string& path, std::string& text, std::ostream& err) {
  struct stat info {};
  // Asking for the size first also gives a clear errno for a missing file, before anything is
  // loaded.
  if (::stat(path.c_str(), &info) != 0) {
    err << "qelhost cards import: cannot read " << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  // Refused before it is read: the runner would refuse the request line.
  if (static_cast<unsigned long long>(info.st_size) > ControlServer::kMaxRequestBytes) {
    err << "qelhost cards import: " << path << " is " << info.st_size << " bytes; the runner takes at most "
        << ControlServer::kMaxRequestBytes << " in one request: import it in parts (without --replace)" << std::endl;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  // An empty file sets the fail bit on `buffer`, not on `in`, so it passes the test below and
  // gives an empty text. A file that could not be opened has already set it on `in`.
  buffer << in.rdbuf();
  if (!in) {
    err << "qelhost cards import: cannot read " << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  text = buffer.str();
  return true;
}

// What a sync does once its runs are started: their progress until every
// one has ended, then a summary line a door.
int Watch(const CardsOptions& options, const std::set<unsigned int>& doors, std::ostream& out, std::ostream& err) {
  SyncProgress progress(out, options.progress);
  std::vector<DoorProgress> figures;
  for (;;) {
    const std::optional<Json::Value> reply =
        Ask(options.socket, Command("cards.progress"), "qelhost cards sync", err, "doors");
    if (!reply) return kFailedExit;
    // Refilled at each poll, so after the loop it holds the last reply, in which none of these
    // doors was running; the summary and the exit code are taken from that.
    figures.clear();
    bool running = false;
    for (const Json::Value& door : (*reply)["doors"]) {
      DoorProgress figure;
      figure.data_id = door["data_id"].asUInt();
      // The request names no door, so the reply can hold doors this command did not start; they
      // must not prolong the wait or affect the exit code.
      if (doors.count(figure.data_id) == 0) continue;
      figure.total = Count(door, "total");
      figure.done = Count(door, "done");
      figure.acknowledged = Count(door, "acknowledged");
      figure.refused = Count(door, "refused");
      figure.unknown = Count(door, "unknown");
      figure.running = door["running"].asBool();
      figure.seconds = door["seconds"].asDouble();
      running = running || figure.running;
      figures.push_back(figure);
    }
    // Tested before the sleep, so the end of the last run is not held up by another interval. As
    // the loop asks before it tests, a sync that is over by the first poll still gets its summary.
    if (!running) break;
    progress.Update(figures, std::chrono::steady_clock::now());
    std::this_thread::sleep_for(options.progress_poll);
  }
  progress.Finish(figures);
  // One refused or unknown card at one door is enough for exit code 1, however many were
  // acknowledged.
  for (const DoorProgress& figure : figures) {
    if (figure.refused > 0 || figure.unknown > 0) return kFailedExit;
  }
  return 0;
}

// Starts the sync of `doors` (every door with card lists when empty) and
// watches it.
int Sync(const CardsOptions& options, const std::vector<unsigned int>& doors, std::ostream& out, std::ostream& err) {
  std::vector<std::optional<unsigned int>> targets(doors.begin(), doors.end());
  // An empty optional stands for one request without data_id, which asks for every door; otherwise
  // there is one request for each door given.
  if (targets.empty()) targets.emplace_back();
  std::set<unsigned int> started;
  std::size_t total = 0;
  for (const std::optional<unsigned int>& door : targets) {
    Json::Value request = Command("cards.sync");
    if (door) request["data_id"] = *door;
    request["all"] = options.all;
    const std::optional<Json::Value> reply = Ask(options.socket, request, "qelhost cards sync", err, "doors");
    if (!reply) return kFailedExit;
    // The ids are taken from the replies because a request for every door does not name them. The
    // set holds a door once even if several replies list it.
    for (const Json::Value& id : (*reply)["doors"]) started.insert(id.asUInt());
    total += Count(*reply, "total");
  }
  // Having nothing to sync is a success, and Watch would have no door to wait for.
  if (started.empty()) {
    out << "no door with card lists to sync" << std::endl;
    return 0;
  }
  // Only this line is held back by kQuiet here; the style is also passed on to SyncProgress in
  // Watch.
  if (options.progress != ProgressStyle::kQuiet) {
    out << fmt::format("syncing {} card change(s) at {} door(s)", total, started.size()) << std::endl;
  }
  return Watch(options, started, out, err);
}

// The widths line up the columns under each other: ids right-aligned to 10, numbers padded to 11.
// They are minimums, so a longer value shifts its row but is not cut.
void PrintCards(const char* what, const Json::Value& cards, std::ostream& out) {
  for (const Json::Value& card : cards) {
    out << fmt::format("  {:<7} {:>10}  {:<11}  {}", what, card["card_id"].asLargestInt(),
                       card["card_number"].asString(), card["end_date"].asString())
        << '\n';
  }
}

}  // namespace

int CardsImport(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  std::string text;
  // A file that cannot be used ends the command before the runner is contacted.
  if (!ReadFile(options.file, text, err)) return kFailedExit;
  Json::Value request = Command("cards.import");
  request["text"] = text;
  request["format"] = options.format;
  request["replace"] = options.replace;
  request["truncate"] = options.truncate;
  request["dry_run"] = options.dry_run;
  // Escapes can take a file near the limit over it.
  if (CompactJson(request).size() > ControlServer::kMaxRequestBytes) {
    err << "qelhost cards import: " << options.file << " makes a request over the " << ControlServer::kMaxRequestBytes
        << " bytes the runner takes: import it in parts (without --replace)" << std::endl;
    return kFailedExit;
  }
  const std::optional<Json::Value> reply =
      Ask(options.socket, request, "qelhost cards import", err, nullptr, options.file);
  if (!reply) return kFailedExit;
  // Ask prints warnings only for a refused request; those of an accepted file are printed here.
  PrintFindings((*reply)["warnings"], options.file, true, true, err);
  const std::size_t added = Count(*reply, "added"), changed = Count(*reply, "changed"),
                    removed = Count(*reply, "removed");
  std::string summary = fmt::format("{} added, {} changed, {} removed, {} unchanged", added, changed, removed,
                                    Count(*reply, "unchanged"));
  // With 2 added, 1 removed and 40 unchanged, a dry run prints "would be 2 added, 0 changed, 1
  // removed, 40 unchanged; nothing changed (--dry-run)". A reply that does not say it was applied
  // is worded the same way, so no change is claimed without the runner's word.
  if (options.dry_run || !(*reply)["applied"].asBool()) {
    summary = "would be " + summary + "; nothing changed (--dry-run)";
  } else if (added + changed + removed == 0) {
    summary += "; nothing to send";
  } else {
    summary += "; run `qelhost cards sync` to send them";
  }
  out << summary << std::endl;
  return 0;
}

int CardsAdd(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  Json::Value request = Command("cards.add");
  request["card_id"] = static_cast<Json::Int64>(options.card_id);
  request["card_number"] = options.number;
  request["end_date"] = options.end_date;
  request["doors"] = Doors(options.doors);
  request["truncate"] = options.truncate;
  // One card has no file lines, so findings are headed by the program name and line numbers are
  // turned off.
  const std::optional<Json::Value> reply = Ask(options.socket, request, "qelhost cards add", err, nullptr, "", false);
  if (!reply) return kFailedExit;
  PrintFindings((*reply)["warnings"], "qelhost cards add", false, true, err);
  out << fmt::format("card {}: {} added, {} changed, {} unchanged", options.card_id, Count(*reply, "added"),
                     Count(*reply, "changed"), Count(*reply, "unchanged"))
      << std::endl;
  // The runner has already accepted the card, so a failure code from here is about the sync and
  // not about the ledger. The sync request names doors but no card, so its figures can cover other
  // changes of those doors too. An empty list means every door, as it did in the request above.
  return options.no_sync ? 0 : Sync(options, options.doors, out, err);
}

int CardsDelete(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  Json::Value request = Command("cards.delete");
  request["card_id"] = static_cast<Json::Int64>(options.card_id);
  request["doors"] = Doors(options.doors);
  const std::optional<Json::Value> reply = Ask(options.socket, request, "qelhost cards delete", err);
  if (!reply) return kFailedExit;
  out << fmt::format("card {}: {} removed", options.card_id, Count(*reply, "removed")) << std::endl;
  // As for an added card, the code returned is the sync's once the ledger change has been
  // accepted.
  return options.no_sync ? 0 : Sync(options, options.doors, out, err);
}

int CardsDiff(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  Json::Value request = Command("cards.diff");
  if (options.door) request["data_id"] = *options.door;
  const std::optional<Json::Value> reply = Ask(options.socket, request, "qelhost cards diff", err, "doors");
  if (!reply) return kFailedExit;
  for (const Json::Value& door : (*reply)["doors"]) {
    // A missing list has size 0, so a door without one of the three simply counts none of that
    // kind.
    const Json::ArrayIndex add = door["add"].size(), change = door["change"].size(), remove = door["delete"].size();
    if (add + change + remove == 0) {
      out << fmt::format("door {}: nothing to send", door["data_id"].asUInt()) << '\n';
      continue;
    }
    out << fmt::format("door {}: {} to add, {} to change, {} to delete", door["data_id"].asUInt(), add, change, remove)
        << '\n';
    PrintCards("add", door["add"], out);
    PrintCards("change", door["change"], out);
    PrintCards("delete", door["delete"], out);
  }
  // The rows end in '\n', which does not flush; one flush at the end does it for all doors.
  out.flush();
  return 0;
}

int CardsSync(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  // The diff request sends no card, which is what a dry run promises. It has no member for `all`,
  // so that flag would have no effect here.
  if (options.dry_run) return CardsDiff(options, out, err);
  std::vector<unsigned int> doors;
  // At most one door is given; leaving the list empty makes Sync ask for every door.
  if (options.door) doors.push_back(*options.door);
  return Sync(options, doors, out, err);
}

int CardsList(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  std::unique_ptr<RecordPrinter> printer = RecordPrinter::Make(
      options.list_format,
      {"data_id", "card_id", "card_number", "end_date", "wanted", "told", "outcome", "told_at", "attempts", "pending"},
      out);
  // The printer is made before the request, so a wrong format exits with 2 without contacting the
  // runner.
  if (!printer) {
    err << "qelhost cards list: --format: \"" << options.list_format << "\" is not table, csv or jsonl" << std::endl;
    return kConfigErrorExit;
  }
  Json::Value request = Command("cards.list");
  if (options.door) request["data_id"] = *options.door;
  // Left out when no state was asked for, rather than sent as an empty string.
  if (!options.state.empty()) request["state"] = options.state;
  const std::optional<Json::Value> reply = Ask(options.socket, request, "qelhost cards list", err, "rows");
  if (!reply) return kFailedExit;
  // The runner's objects are passed on unchanged, so the column names above have to be the members
  // it sends.
  for (const Json::Value& row : (*reply)["rows"]) printer->Row(row);
  printer->Finish();
  return 0;
}

int CardsStatus(const CardsOptions& options, std::ostream& out, std::ostream& err) {
  const std::optional<Json::Value> reply =
      Ask(options.socket, Command("cards.status"), "qelhost cards status", err, "doors");
  if (!reply) return kFailedExit;
  std::unique_ptr<RecordPrinter> printer =
      RecordPrinter::Make("table",
                          {"data_id", "wanted", "acknowledged", "pending", "refused", "unknown", "last_sync_started",
                           "last_sync_ended", "last_sync_result"},
                          out);
  for (const Json::Value& door : (*reply)["doors"]) printer->Row(door);
  printer->Finish();
  return 0;
}

}  // namespace qelhost
