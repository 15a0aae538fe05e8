// The network's operations carried out as the control socket's card requests
// are, through CardControl, so that both leave the same ledger rows and
// audit entries.
#include "remote/card_operations.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cards/card_ledger.h"
#include "host/compact_json.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

Json::Value ControlRequest(const char* cmd) {
  Json::Value request(Json::objectValue);
  request["cmd"] = cmd;
  return request;
}

Json::Value IdList(const std::vector<unsigned int>& ids) {
  Json::Value list(Json::arrayValue);
  for (unsigned int id : ids) list.append(id);
  return list;
}

bool Contains(const std::vector<unsigned int>& list, unsigned int id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The doors a part of the request names, within those granted: "all" is
// every granted door. One outside them is refused here too, whatever let it
// through before.
std::vector<unsigned int> Narrowed(const DoorSelection& selection, const std::vector<unsigned int>& granted) {
  if (selection.all) return granted;
  for (unsigned int id : selection.doors) {
    if (!Contains(granted, id)) throw std::runtime_error("door " + std::to_string(id) + " is not granted");
  }
  return selection.doors;
}

// A row as a reply shows it: needing nothing is acknowledged; a pending one
// is what its last request got, or pending while its door's run goes on
// (an outcome from before the run is not this request's).
const char* StateOf(const qelhost::LedgerRow& row, bool door_running) {
  if (qelhost::PendingOf(row) == qelhost::PendingChange::kNone) return "acknowledged";
  if (!door_running && row.outcome == qelhost::TellOutcome::kRefused) return "refused";
  if (!door_running && row.outcome == qelhost::TellOutcome::kUnknown) return "unknown";
  return "pending";
}

// Each card with the doors it was for, in the request's order.
struct CardDoors {
  std::int64_t card_id = 0;
  std::vector<unsigned int> doors;
};

// The status with each fraction rounded to a whole number: a signed reply's
// canonical form has integers only, and the runner's status has a few
// fractional figures (the uplink's lag_s) that a reply would otherwise fail
// to sign, leaving the client unanswered.
Json::Value WholeNumbers(const Json::Value& value) {
  if (value.type() == Json::realValue) return Json::Value(static_cast<Json::Int64>(std::llround(value.asDouble())));
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (const std::string& name : value.getMemberNames()) out[name] = WholeNumbers(value[name]);
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(WholeNumbers(item));
    return out;
  }
  return value;
}

}  // namespace

CardOperations::CardOperations(WithCards cards, StatusSource status, DoorLink link, std::chrono::milliseconds poll)
    : cards_(std::move(cards)), status_(std::move(status)), link_(std::move(link)), poll_(poll) {}

std::vector<unsigned int> CardOperations::Doors() const {
  std::vector<unsigned int> doors;
  try {
    cards_([&doors](qelhost::CardControl& cards, const qelhost::RunDoorRequest&) { doors = cards.CardDoors(); });
  } catch (const std::exception&) {
    // The card ledger is not running: no door can be touched now.
  }
  return doors;
}

OperationResult CardOperations::Run(const OperationArgs& args, const std::string& user,
                                    const std::vector<unsigned int>& doors, Clock::time_point deadline,
                                    const std::atomic<bool>& stopping) {
  const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::seconds(args.wait_s));
  if (args.op == "door.open") return OpenDoors(args, user, doors, deadline, stopping);
  if (args.op == "cards.put" || args.op == "cards.delete") return ChangeCards(args, user, doors, until, stopping);
  if (args.op == "cards.sync") return SyncDoors(Narrowed(args.doors, doors), user, until, stopping);
  if (args.op == "cards.status") return CardStatus(Narrowed(args.doors, doors));
  if (args.op == "status") return Status(doors);
  throw std::runtime_error("no such operation: " + args.op);
}

Json::Value CardOperations::Ask(const Json::Value& request, const std::string& user) {
  Json::Value reply;
  cards_([&](qelhost::CardControl& cards, const qelhost::RunDoorRequest& open_door) {
    reply = cards.Answer(request, user, open_door);
  });
  return reply;
}

OperationResult CardOperations::OpenDoors(const OperationArgs& args, const std::string& user,
                                          const std::vector<unsigned int>& doors, Clock::time_point deadline,
                                          const std::atomic<bool>& stopping) {
  OperationResult result;
  Json::Value& list = result.result["doors"] = Json::Value(Json::arrayValue);
  bool all_acknowledged = true;
  for (unsigned int data_id : Narrowed(args.doors, doors)) {
    Json::Value door(Json::objectValue);
    door["data_id"] = data_id;
    std::string outcome = "busy";  // not tried: the request was cut short first
    std::string reply;
    const Clock::time_point started = Clock::now();
    if (!stopping && started < deadline) {
      const bool was_offline = link_(data_id) == "offline";
      Json::Value request = ControlRequest("door.open");
      request["data_id"] = data_id;
      bool reached = false;
      try {
        cards_([&](qelhost::CardControl& cards, const qelhost::RunDoorRequest& open_door) {
          reached = true;
          const Json::Value answer = cards.Answer(request, user, open_door);
          outcome = answer["outcome"].asString();
          reply = answer["reply"].asString();
        });
      } catch (const qelhost::DoorNotReached&) {
        outcome = "busy";
      } catch (const std::exception&) {
        if (!reached) throw;  // the card ledger is not running: nothing can be opened
        outcome = "unknown";  // the device raised: the request may have gone out
      }
      if (outcome == "unknown" && (was_offline || link_(data_id) == "offline")) outcome = "offline";
    }
    door["outcome"] = outcome;
    door["waited_ms"] =
        static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    door["reply"] = reply;
    all_acknowledged = all_acknowledged && outcome == "acknowledged";
    list.append(door);
  }
  result.outcome = all_acknowledged ? "done" : "partial";
  return result;
}

OperationResult CardOperations::ChangeCards(const OperationArgs& args, const std::string& user,
                                            const std::vector<unsigned int>& doors, Clock::time_point until,
                                            const std::atomic<bool>& stopping) {
  const bool put = args.op == "cards.put";
  std::vector<CardDoors> cards;
  std::vector<unsigned int> touched;
  auto note = [&](std::int64_t card_id, const DoorSelection& selection) {
    cards.push_back(CardDoors{card_id, Narrowed(selection, doors)});
    for (unsigned int id : cards.back().doors) {
      if (!Contains(touched, id)) touched.push_back(id);
    }
  };
  for (const CardPut& card : args.put) note(card.card_id, card.doors);
  for (const CardDelete& card : args.deleted) note(card.card_id, card.doors);
  std::sort(touched.begin(), touched.end());

  OperationResult result;
  std::size_t changed = 0;
  if (put) {
    // One import, one transaction: the request's cards go in together or
    // not at all, each through the checks an imported card meets.
    std::string text;
    for (std::size_t i = 0; i < args.put.size(); ++i) {
      Json::Value line(Json::objectValue);
      line["card_id"] = static_cast<Json::Int64>(args.put[i].card_id);
      line["card_number"] = args.put[i].card_number;
      line["end_date"] = args.put[i].end_date;
      line["doors"] = IdList(cards[i].doors);
      text += CompactJson(line) + "\n";
    }
    Json::Value request = ControlRequest("cards.import");
    request["format"] = "jsonl";
    request["text"] = text;
    const Json::Value reply = Ask(request, user);
    if (!reply["ok"].asBool()) {
      result.outcome = "failed";
      result.text = reply["error"].asString();
      result.result["errors"] = reply["errors"];
      return result;
    }
    changed = reply["added"].asUInt64() + reply["changed"].asUInt64();
  } else {
    for (const CardDoors& card : cards) {
      Json::Value request = ControlRequest("cards.delete");
      request["card_id"] = static_cast<Json::Int64>(card.card_id);
      request["doors"] = IdList(card.doors);
      changed += Ask(request, user)["removed"].asUInt64();
    }
  }

  const Json::Value progress = SyncAndWait(touched, user, until, stopping);
  std::set<unsigned int> running;
  for (const Json::Value& door : progress) {
    if (door["running"].asBool()) running.insert(door["data_id"].asUInt());
  }
  std::vector<std::int64_t> ids;
  for (const CardDoors& card : cards) ids.push_back(card.card_id);
  std::map<std::pair<unsigned int, std::int64_t>, qelhost::LedgerRow> rows;
  cards_([&](qelhost::CardControl& control, const qelhost::RunDoorRequest&) {
    for (qelhost::LedgerRow& row : control.CardRows(touched, ids)) {
      rows.emplace(std::make_pair(row.data_id, row.card.id), std::move(row));
    }
  });

  bool all_acknowledged = true;
  Json::Value& list = result.result["cards"] = Json::Value(Json::arrayValue);
  for (const CardDoors& card : cards) {
    Json::Value entry(Json::objectValue);
    entry["card_id"] = static_cast<Json::Int64>(card.card_id);
    Json::Value& states = entry["doors"] = Json::Value(Json::arrayValue);
    for (unsigned int data_id : card.doors) {
      const auto row = rows.find({data_id, card.card_id});
      // A card never at a door needs nothing to be deleted there.
      const char* state = row != rows.end() ? StateOf(row->second, running.count(data_id) != 0)
                          : put             ? "pending"
                                            : "acknowledged";
      Json::Value door(Json::objectValue);
      door["data_id"] = data_id;
      door["state"] = state;
      states.append(door);
      all_acknowledged = all_acknowledged && std::string(state) == "acknowledged";
    }
    list.append(entry);
  }
  result.result["changed"] = static_cast<Json::UInt64>(changed);
  result.outcome = all_acknowledged ? "done" : "partial";
  return result;
}

OperationResult CardOperations::SyncDoors(const std::vector<unsigned int>& doors, const std::string& user,
                                          Clock::time_point until, const std::atomic<bool>& stopping) {
  OperationResult result;
  const Json::Value progress = SyncAndWait(doors, user, until, stopping);
  Json::Value& list = result.result["doors"] = Json::Value(Json::arrayValue);
  bool done = true;
  for (unsigned int data_id : doors) {
    Json::Value door(Json::objectValue);
    for (const Json::Value& p : progress) {
      if (p["data_id"].asUInt() == data_id) door = p;
    }
    if (door.isNull()) {
      // The sync took no run for it (it stopped meanwhile).
      door = Json::Value(Json::objectValue);
      door["data_id"] = data_id;
      door["running"] = false;
      done = false;
    }
    door.removeMember("seconds");
    done = done && !door["running"].asBool() && door["refused"].asUInt64() + door["unknown"].asUInt64() == 0;
    list.append(door);
  }
  result.outcome = done ? "done" : "partial";
  return result;
}

Json::Value CardOperations::SyncAndWait(const std::vector<unsigned int>& doors, const std::string& user,
                                        Clock::time_point until, const std::atomic<bool>& stopping) {
  std::vector<unsigned int> started;
  for (unsigned int data_id : doors) {
    Json::Value request = ControlRequest("cards.sync");
    request["data_id"] = data_id;
    // Kept: a loop over a member of the temporary reply would outlive it.
    const Json::Value reply = Ask(request, user);
    for (const Json::Value& id : reply["doors"]) started.push_back(id.asUInt());
  }
  Json::Value mine(Json::arrayValue);
  for (;;) {
    mine = Json::Value(Json::arrayValue);
    bool running = false;
    const Json::Value progress = Ask(ControlRequest("cards.progress"), user);
    for (const Json::Value& door : progress["doors"]) {
      if (!Contains(started, door["data_id"].asUInt())) continue;
      running = running || door["running"].asBool();
      mine.append(door);
    }
    // The ledger has the rest: the runs go on after the reply.
    if (!running || stopping || Clock::now() >= until) return mine;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll_, until - Clock::now()));
  }
}

OperationResult CardOperations::CardStatus(const std::vector<unsigned int>& doors) {
  OperationResult result;
  Json::Value& list = result.result["doors"] = Json::Value(Json::arrayValue);
  const Json::Value status = Ask(ControlRequest("cards.status"), "");
  for (const Json::Value& door : status["doors"]) {
    if (Contains(doors, door["data_id"].asUInt())) list.append(door);
  }
  return result;
}

OperationResult CardOperations::Status(const std::vector<unsigned int>& doors) const {
  OperationResult result;
  result.result = WholeNumbers(status_());
  result.result.removeMember("ok");
  Json::Value devices(Json::arrayValue);
  for (const Json::Value& device : result.result["devices"]) {
    if (Contains(doors, device["data_id"].asUInt())) devices.append(device);
  }
  result.result["devices"] = devices;
  return result;
}

}  // namespace remote
