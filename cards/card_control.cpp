// The control socket's card requests and door openings: each checked,
// carried out through the ledger, the import reader and the sync, and
// written to the audit log.
#include "cards/card_control.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "cards/audit_log.h"
#include "cards/card_import.h"
#include "host/compact_json.h"

namespace qelhost {
namespace {

// Must stay in step with the branches of Answer: a name found only here is taken and then ends in
// Answer's closing throw.
const char* const kCommands[] = {"cards.import",   "cards.add",  "cards.delete", "cards.diff", "cards.sync",
                                 "cards.progress", "cards.list", "cards.status", "door.open"};

// How soon the end of a sync run is in the audit log.
constexpr std::chrono::milliseconds kRunWatchPeriod{500};

// A missing member and an explicit null both read as false, since a const Json::Value gives null
// for a key it lacks. Other types throw, so the text "true" or the number 1 is not taken for a
// flag.
bool BoolMember(const Json::Value& request, const char* key) {
  const Json::Value& v = request[key];
  if (v.isNull()) return false;
  if (!v.isBool()) throw std::runtime_error(std::string("\"") + key + "\" must be true or false");
  return v.asBool();
}

// Only a missing or null member gives `otherwise`; an empty text is returned as it is.
std::string TextMember(const Json::Value& request, const char* key, const std::string& otherwise) {
  const Json::Value& v = request[key];
  if (v.isNull()) return otherwise;
  if (!v.isString()) throw std::runtime_error(std::string("\"") + key + "\" must be a text");
  return v.asString();
}

// Refuses -1, 3.5, texts, null and numbers above the range of unsigned int, so asUInt cannot fail.
// A missing "data_id" therefore throws here too.
unsigned int DataId(const Json::Value& v) {
  if (!v.isIntegral() || !v.isUInt()) throw std::runtime_error("a data id must be a non-negative integer");
  return v.asUInt();
}

Json::Value Findings(const std::vector<ImportFinding>& findings) {
  Json::Value list(Json::arrayValue);
  for (const ImportFinding& f : findings) {
    Json::Value entry(Json::objectValue);
    entry["line"] = static_cast<Json::UInt64>(f.line);
    entry["field"] = f.field;
    entry["message"] = f.message;
    list.append(entry);
  }
  return list;
}

// A refused file or card: nothing changed.
Json::Value Refusal(const ImportResult& read) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  reply["error"] = std::to_string(read.errors.size()) + " error(s); nothing changed";
  reply["errors"] = Findings(read.errors);
  reply["warnings"] = Findings(read.warnings);
  return reply;
}

std::string CountsText(const LedgerChanges& c) {
  return "added " + std::to_string(c.added) + ", changed " + std::to_string(c.changed) + ", removed " +
         std::to_string(c.removed) + ", unchanged " + std::to_string(c.unchanged);
}

Json::Value CardJson(const CardEntry& card) {
  Json::Value c(Json::objectValue);
  c["card_id"] = static_cast<Json::Int64>(card.id);
  c["card_number"] = card.number;
  c["end_date"] = card.end_date;
  return c;
}

// A value outside the listed ones leaves the switch as well and reads as "unknown", so a result is
// never taken for an acknowledgement by default.
const char* OutcomeText(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::kAcknowledged:
      return "acknowledged";
    case RequestOutcome::kRefused:
      return "refused";
    case RequestOutcome::kUnknown:
      break;
  }
  return "unknown";
}

// An entry names its door when there is one; several are in its details.
unsigned int OneDoor(const std::vector<unsigned int>& doors) { return doors.size() == 1 ? doors.front() : 0; }

// Doors 2 and 5 give "door(s) 2, 5"; an empty list gives just "door(s)".
std::string DoorsText(const std::vector<unsigned int>& doors) {
  std::string text = "door(s)";
  for (std::size_t i = 0; i < doors.size(); ++i) text += (i == 0 ? " " : ", ") + std::to_string(doors[i]);
  return text;
}

// The id is required: a missing one is null, which is not integral, and throws.
std::int64_t CardId(const Json::Value& request) {
  const Json::Value& v = request["card_id"];
  if (!v.isIntegral() || !v.isInt64()) throw std::runtime_error("\"card_id\" must be an integer");
  return v.asInt64();
}

}  // namespace

CardControl::CardControl(std::string database, std::vector<ControlDoor> doors, CardSync& sync, std::string self_user)
    : database_(std::move(database)), doors_(std::move(doors)), sync_(sync), self_user_(std::move(self_user)) {}

// The watcher works on this object's members, so it is stopped before they are destroyed.
CardControl::~CardControl() { Stop(); }

bool CardControl::Takes(const std::string& cmd) {
  return std::find(std::begin(kCommands), std::end(kCommands), cmd) != std::end(kCommands);
}

// A malformed request leaves as an exception, whereas a file or card that fails the import
// reader's checks comes back as a reply with "ok" false; a caller has to handle both. `user` goes
// only to the commands that lead to an audit entry.
Json::Value CardControl::Answer(const Json::Value& request, const std::string& user, const RunDoorRequest& open_door) {
  const std::string cmd = request["cmd"].asString();
  if (cmd == "cards.import") return Import(request, user);
  if (cmd == "cards.add") return Add(request, user);
  if (cmd == "cards.delete") return Delete(request, user);
  if (cmd == "cards.diff") return Diff(request);
  if (cmd == "cards.sync") return Sync(request, user);
  if (cmd == "cards.progress") return Progress();
  if (cmd == "cards.list") return List(request);
  if (cmd == "cards.status") return Status();
  if (cmd == "door.open") return OpenDoor(request, user, open_door);
  throw std::runtime_error("not a card request: \"" + cmd + "\"");
}

// The options are checked before the text is read, and the ledger is opened only once the text has
// no errors. A dry run takes the same way through the reader but asks the ledger for ImportPreview
// and leaves no audit entry; "applied" in the reply tells the two apart.
Json::Value CardControl::Import(const Json::Value& request, const std::string& user) const {
  if (!request["text"].isString()) throw std::runtime_error("\"text\" must be the file's text");
  ImportOptions options;
  options.format = TextMember(request, "format", "auto");
  if (options.format != "auto" && options.format != "csv" && options.format != "jsonl") {
    throw std::runtime_error("\"format\" must be auto, csv or jsonl");
  }
  options.truncate = BoolMember(request, "truncate");
  const bool replace = BoolMember(request, "replace");
  const bool dry_run = BoolMember(request, "dry_run");
  std::vector<ImportDoor> import_doors;
  // The reader is given every configured device, those with null `cards` included, while `covered`
  // below names only the devices that keep a card list.
  for (const ControlDoor& door : doors_) import_doors.push_back(ImportDoor{door.data_id, door.cards});
  const ImportResult read = ReadImport(request["text"].asString(), import_doors, options);
  // Becomes part of the entry's details, for example "replace, truncate".
  const std::string how = std::string(replace ? "replace" : "add and change") + (options.truncate ? ", truncate" : "");
  if (!read.errors.empty()) {
    if (!dry_run) {
      // A refused file is recorded although the ledger was never opened, as in "3 error(s);
      // replace".
      Audit(user, "cards import", 0, 0, std::to_string(read.errors.size()) + " error(s); " + how, "refused file");
    }
    return Refusal(read);
  }
  CardLedger ledger(database_);
  const std::vector<unsigned int> covered = CardDoors();
  const LedgerChanges changes =
      dry_run ? ledger.ImportPreview(read.cards, replace, covered) : ledger.Import(read.cards, replace, covered);
  // Two added and one removed make 3, hence "changed"; a file that only repeats what the ledger
  // holds makes 0 and is recorded as "unchanged".
  const bool changed = changes.added + changes.changed + changes.removed > 0;
  if (!dry_run) {
    Audit(user, "cards import", 0, 0,
          std::to_string(read.cards.size()) + " card(s); " + how + "; " + CountsText(changes),
          changed ? "changed" : "unchanged");
  }
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  reply["applied"] = !dry_run;
  reply["added"] = static_cast<Json::UInt64>(changes.added);
  reply["changed"] = static_cast<Json::UInt64>(changes.changed);
  reply["removed"] = static_cast<Json::UInt64>(changes.removed);
  reply["unchanged"] = static_cast<Json::UInt64>(changes.unchanged);
  reply["warnings"] = Findings(read.warnings);
  return reply;
}

// One card goes through the import reader as a one-line file, so that it
// meets every check an imported card meets, worded the same.
Json::Value CardControl::Add(const Json::Value& request, const std::string& user) const {
  Json::Value line(Json::objectValue);
  // Only presence is checked here; the values are copied as they came, and the import reader
  // judges their type and content.
  for (const char* key : {"card_id", "card_number", "end_date"}) {
    if (!request.isMember(key)) throw std::runtime_error(std::string("\"") + key + "\" is missing");
    line[key] = request[key];
  }
  line["doors"] = request.isMember("doors") ? request["doors"] : Json::Value("all");
  NamedDoors(line["doors"]);  // an unknown door is a malformed request here, not a line of a file
  std::vector<ImportDoor> import_doors;
  for (const ControlDoor& door : doors_) import_doors.push_back(ImportDoor{door.data_id, door.cards});
  ImportOptions options;
  options.format = "jsonl";
  options.truncate = BoolMember(request, "truncate");
  const ImportResult read = ReadImport(CompactJson(line), import_doors, options);
  // For the entry of a refused card, when there may be no usable id: one that is not an integer is
  // recorded as 0 so that the refusal still gets its entry.
  const std::int64_t card_id = request["card_id"].isInt64() ? request["card_id"].asInt64() : 0;
  if (!read.errors.empty() || read.cards.empty()) {
    Audit(user, "card add", 0, card_id, read.errors.empty() ? "" : read.errors.front().message, "refused");
    // Without errors there is nothing for Refusal to list, and its text would say "0 error(s)";
    // the request fails with an exception instead, after its entry is written.
    if (read.errors.empty()) throw std::runtime_error("no card in the request");
    return Refusal(read);
  }
  const WantedCard& wanted = read.cards.front();
  CardLedger ledger(database_);
  const LedgerChanges changes = ledger.Add(wanted.card, wanted.data_ids);
  // Names the card as the import reader returned it, not as the request spelled it. With doors 1
  // and 2 the entry's data id is 0 and the details carry "door(s) 1, 2".
  Audit(user, "card add", OneDoor(wanted.data_ids), wanted.card.id,
        "number " + wanted.card.number + ", until " + wanted.card.end_date + ", " + DoorsText(wanted.data_ids) + "; " +
            CountsText(changes),
        changes.added + changes.changed > 0 ? "changed" : "unchanged");
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  reply["added"] = static_cast<Json::UInt64>(changes.added);
  reply["changed"] = static_cast<Json::UInt64>(changes.changed);
  reply["unchanged"] = static_cast<Json::UInt64>(changes.unchanged);
  reply["warnings"] = Findings(read.warnings);
  return reply;
}

// The card id and the doors are both resolved before the ledger is opened, so a malformed request
// removes nothing. Removing a card that is not there is no error: the reply has "removed" 0 and
// the entry says "unchanged".
Json::Value CardControl::Delete(const Json::Value& request, const std::string& user) const {
  const std::int64_t card_id = CardId(request);
  const std::vector<unsigned int> doors = NamedDoors(request.isMember("doors") ? request["doors"] : Json::Value("all"));
  CardLedger ledger(database_);
  const LedgerChanges changes = ledger.Remove(card_id, doors);
  Audit(user, "card delete", OneDoor(doors), card_id, DoorsText(doors) + "; removed " + std::to_string(changes.removed),
        changes.removed > 0 ? "changed" : "unchanged");
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  reply["removed"] = static_cast<Json::UInt64>(changes.removed);
  return reply;
}

Json::Value CardControl::Diff(const Json::Value& request) const {
  CardLedger ledger(database_);
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  Json::Value& list = reply["doors"] = Json::Value(Json::arrayValue);
  for (unsigned int data_id : OptionalDoor(request)) {
    Json::Value door(Json::objectValue);
    door["data_id"] = data_id;
    // Made in advance so that a door with nothing pending still shows all three lists, empty.
    for (const char* key : {"add", "change", "delete"}) door[key] = Json::Value(Json::arrayValue);
    for (const LedgerRow& row : ledger.Pending(data_id)) {
      const PendingChange change = PendingOf(row);
      if (change == PendingChange::kNone) continue;
      // A deletion names the card as the controller was told it.
      CardEntry card = change == PendingChange::kDelete ? row.told_card : row.card;
      // Number and end date may come from the told card, but the id is the row's own in either
      // case.
      card.id = row.card.id;
      // The words Text gives for a change must be the three keys made above; a different word
      // would open a further list beside them.
      door[Text(change)].append(CardJson(card));
    }
    list.append(door);
  }
  return reply;
}

// Only starts the runs and returns without waiting for them to end; their audit entries come later
// from RecordEndedRunsHeld, under the user stored here. The request is parsed before the lock is
// taken.
Json::Value CardControl::Sync(const Json::Value& request, const std::string& user) {
  const bool all = BoolMember(request, "all");
  const std::vector<unsigned int> wanted = OptionalDoor(request);
  std::vector<unsigned int> started;
  {
    // Held from the look at the ended runs to the new runs' users: a run
    // that ended unrecorded gets its own entry before a new one takes its
    // place in the progress, and the watcher never meets a new run, however
    // short, before its user.
    std::lock_guard<std::mutex> lock(mutex_);
    RecordEndedRunsHeld();
    // The reply and the stored users follow what Start returned, not what was wanted, so a door
    // that did not start is left out of both.
    started = sync_.Start(wanted, all);
    for (unsigned int data_id : started) runs_[data_id].user = user;
  }
  // Sums only the runs just started: with doors 1 and 3 started at 4 and 6 changes the total is
  // 10, whatever door 2 still has in progress.
  std::size_t total = 0;
  for (const DoorSyncProgress& p : sync_.Progress()) {
    if (std::find(started.begin(), started.end(), p.data_id) != started.end()) total += p.total;
  }
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  Json::Value& doors = reply["doors"] = Json::Value(Json::arrayValue);
  for (unsigned int data_id : started) doors.append(data_id);
  reply["total"] = static_cast<Json::UInt64>(total);
  return reply;
}

Json::Value CardControl::Progress() const {
  // Taken once, so that the seconds of all doors are measured to the same moment.
  const auto now = std::chrono::steady_clock::now();
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  bool running = false;
  Json::Value& doors = reply["doors"] = Json::Value(Json::arrayValue);
  for (const DoorSyncProgress& p : sync_.Progress()) {
    Json::Value door(Json::objectValue);
    door["data_id"] = p.data_id;
    door["total"] = static_cast<Json::UInt64>(p.total);
    door["done"] = static_cast<Json::UInt64>(p.done);
    door["acknowledged"] = static_cast<Json::UInt64>(p.acknowledged);
    door["refused"] = static_cast<Json::UInt64>(p.refused);
    door["unknown"] = static_cast<Json::UInt64>(p.unknown);
    door["running"] = p.running;
    door["seconds"] = std::chrono::duration<double>(now - p.started).count();
    // True as soon as one door still runs, so a caller can wait for the whole sync by this one
    // value.
    running = running || p.running;
    doors.append(door);
  }
  reply["running"] = running;
  return reply;
}

Json::Value CardControl::List(const Json::Value& request) const {
  std::optional<unsigned int> door;
  // Door throws for an id that is not configured. A device without a card list passes here, unlike
  // in NamedDoors. With no data id `door` stays empty and the ledger is asked without one.
  if (!request["data_id"].isNull()) door = Door(DataId(request["data_id"])).data_id;
  const std::string state = TextMember(request, "state", "");
  // The empty text stands for no state asked for and must stay in the list, as it is what
  // TextMember gives when the member is missing. The words are passed on to the ledger's Rows as
  // they are.
  static const char* const kStates[] = {"", "present", "absent", "pending", "acknowledged", "refused", "unknown"};
  if (std::find(std::begin(kStates), std::end(kStates), state) == std::end(kStates)) {
    throw std::runtime_error("\"state\" must be present, absent, pending, acknowledged, refused or unknown");
  }
  CardLedger ledger(database_);
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  Json::Value& rows = reply["rows"] = Json::Value(Json::arrayValue);
  for (const LedgerRow& row : ledger.Rows(door, state)) {
    Json::Value r = CardJson(row.card);
    r["data_id"] = row.data_id;
    r["wanted"] = Text(row.wanted);
    r["told"] = Text(row.told);
    r["outcome"] = Text(row.outcome);
    r["told_at"] = row.told_at;
    r["attempts"] = row.attempts;
    // Worked out from the row by the same PendingOf that Diff uses, so the two replies agree on
    // what is pending.
    r["pending"] = Text(PendingOf(row));
    rows.append(r);
  }
  return reply;
}

Json::Value CardControl::Status() const {
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  Json::Value& doors = reply["doors"] = Json::Value(Json::arrayValue);
  for (const DoorCardSummary& s : Summary()) {
    Json::Value door(Json::objectValue);
    door["data_id"] = s.data_id;
    door["wanted"] = static_cast<Json::UInt64>(s.wanted);
    door["acknowledged"] = static_cast<Json::UInt64>(s.acknowledged);
    door["pending"] = static_cast<Json::UInt64>(s.pending);
    door["refused"] = static_cast<Json::UInt64>(s.refused);
    door["unknown"] = static_cast<Json::UInt64>(s.unknown);
    door["last_sync_started"] = s.last_sync_started;
    door["last_sync_ended"] = s.last_sync_ended;
    door["last_sync_result"] = s.last_sync_result;
    doors.append(door);
  }
  return reply;
}

// Runs the door's own opening request through `run` and records the result whichever way it ends.
// A data id that is unknown or not a door with `cards` is refused before `run` is called and
// leaves no entry.
Json::Value CardControl::OpenDoor(const Json::Value& request, const std::string& user,
                                  const RunDoorRequest& run) const {
  const ControlDoor& door = Door(DataId(request["data_id"]));
  if (door.cards == nullptr) {
    throw std::runtime_error("device " + std::to_string(door.data_id) + " is not a door that opens on request");
  }
  DoorRequestOutcome outcome;
  try {
    outcome = run(door.data_id, door.cards->OpenDoor(), door.cards->Report());
  } catch (const std::exception& e) {
    // An exception does not tell whether the controller acted on the request, so the entry says
    // "unknown" rather than "refused". The rethrow still gives the caller the error.
    Audit(user, "door open", door.data_id, 0, e.what(), "unknown");
    throw;
  }
  // What a reported value means is up to the door type, hence the question to `cards`; with
  // nothing reported there is nothing to ask about.
  const char* result =
      OutcomeText(outcome.reported ? door.cards->Outcome(*outcome.reported) : RequestOutcome::kUnknown);
  Audit(user, "door open", door.data_id, 0, outcome.reply.empty() ? "no reply" : "reply " + outcome.reply, result);
  Json::Value reply(Json::objectValue);
  // Says only that the request was carried through: a controller's refusal also comes with "ok"
  // true and shows in "outcome".
  reply["ok"] = true;
  reply["outcome"] = result;
  reply["reply"] = outcome.reply;
  return reply;
}

void CardControl::Start() {
  // A failed audit write does not end this loop, because RecordEndedRunsHeld catches it and leaves
  // the run for the next look.
  watch_.Start([this] {
    while (watch_.WaitFor(kRunWatchPeriod)) RecordEndedRuns();
    // The runs that ended since the last look get their entries too.
    RecordEndedRuns();
  });
}

void CardControl::Stop() { watch_.Stop(); }

// For callers that do not hold mutex_. Sync already holds it and must call RecordEndedRunsHeld
// directly, as locking a std::mutex twice in one thread is not allowed.
void CardControl::RecordEndedRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordEndedRunsHeld();
}

// Needs mutex_ held by the caller, since it reads and changes runs_, which the watcher and Sync
// share. Writes an entry for each door whose latest run has ended and is not yet marked as
// recorded.
void CardControl::RecordEndedRunsHeld() {
  for (const DoorSyncProgress& p : sync_.Progress()) {
    Run& run = runs_[p.data_id];
    // A run is known by when it started: one that began and ended between
    // two looks is still recorded once.
    if (p.running || run.recorded == p.started) continue;
    // One change not acknowledged is enough: of 10 changes, 9 acknowledged and 1 unknown make the
    // run "failed".
    const bool failed = p.refused + p.unknown > 0;
    try {
      // A run that Sync did not start has no user stored and is recorded under self_user_.
      Audit(run.user.value_or(self_user_), "cards sync", p.data_id, 0,
            std::to_string(p.total) + " change(s): " + std::to_string(p.acknowledged) + " acknowledged, " +
                std::to_string(p.refused) + " refused, " + std::to_string(p.unknown) + " unknown",
            failed ? "failed" : "done");
    } catch (const std::exception&) {
      continue;  // the database is busy or cannot be written: tried again at the next look
    }
    // Marked only after the entry is written, so a failed write keeps both the run and its user
    // for the next try. The user is then cleared, or a later run that nobody asked for would be
    // recorded under that name.
    run.recorded = p.started;
    run.user.reset();
  }
}

// Code 7 is recorded as the action "ioctl 7", with the raw input as details and the outcome worded
// by the caller. A failed write throws to the caller.
void CardControl::RecordIoctl(const std::string& user, unsigned int data_id, int code, const std::string& input,
                              const std::string& outcome) const {
  Audit(user, "ioctl " + std::to_string(code), data_id, 0, input, outcome);
}

std::vector<DoorCardSummary> CardControl::Summary() const {
  const std::vector<unsigned int> doors = CardDoors();
  // With no door that keeps cards the database is not opened at all, and Status replies with an
  // empty list.
  if (doors.empty()) return {};
  return CardLedger(database_).Summary(doors);
}

// "all" passes over devices without a card list, but naming such a device throws. An empty list is
// refused rather than read as all or none.
std::vector<unsigned int> CardControl::NamedDoors(const Json::Value& doors) const {
  if (doors.isString() && doors.asString() == "all") return CardDoors();
  if (!doors.isArray() || doors.empty()) throw std::runtime_error("\"doors\" must be a list of data ids or \"all\"");
  std::vector<unsigned int> named;
  for (const Json::Value& id : doors) {
    const ControlDoor& door = Door(DataId(id));
    if (door.cards == nullptr)
      throw std::runtime_error("device " + std::to_string(door.data_id) + " keeps no card list");
    // Keeps the order given and drops repeats: [3, 1, 3] becomes 3, 1. OneDoor depends on this, as
    // [3, 3] has to count as one door.
    if (std::find(named.begin(), named.end(), door.data_id) == named.end()) named.push_back(door.data_id);
  }
  return named;
}

std::vector<unsigned int> CardControl::OptionalDoor(const Json::Value& request) const {
  if (request["data_id"].isNull()) return CardDoors();
  // The single id is wrapped in a list so that it meets the same checks, with the same messages,
  // as a named door.
  Json::Value one(Json::arrayValue);
  one.append(request["data_id"]);
  return NamedDoors(one);
}

// The reference points into doors_ and is good only as long as that list is not changed.
const ControlDoor& CardControl::Door(unsigned int data_id) const {
  for (const ControlDoor& door : doors_) {
    if (door.data_id == data_id) return door;
  }
  throw std::runtime_error("no device with data id " + std::to_string(data_id));
}

// A null `cards` marks a device without a card list; this is what "all" and a missing data id come
// down to.
std::vector<unsigned int> CardControl::CardDoors() const {
  std::vector<unsigned int> ids;
  for (const ControlDoor& door : doors_) {
    if (door.cards != nullptr) ids.push_back(door.data_id);
  }
  return ids;
}

// Leaves the time empty, so Record takes the present one. Each entry opens a connection of its
// own, so the watcher and the requests share none. The table must exist by then, as nothing here
// makes it, and a failure to open or write throws.
void CardControl::Audit(const std::string& user, const std::string& action, unsigned int data_id, std::int64_t card_id,
                        const std::string& details, const std::string& outcome) const {
  AuditEntry entry;
  entry.user = user;
  entry.action = action;
  entry.data_id = data_id;
  entry.card_id = card_id;
  entry.details = details;
  entry.outcome = outcome;
  AuditLog(database_, true).Record(std::move(entry));
}

}  // namespace qelhost
