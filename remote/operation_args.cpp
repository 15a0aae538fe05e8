#include "remote/operation_args.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/canonical_json.h"

namespace remote {
namespace {

const char kAll[] = "all";

// What each operation's "args" may hold, and which of it must be there.
struct ArgsShape {
  const char* op;
  std::vector<const char*> members;
  std::vector<const char*> required;
  bool all_doors;  // "doors" may say "all" (and may be left out)
};

const std::vector<ArgsShape>& Shapes() {
  static const std::vector<ArgsShape> shapes = {
      // Opening every door at one word is not something to get by a typo.
      {"door.open", {"doors"}, {"doors"}, false},
      {"cards.put", {"cards", "wait_s"}, {"cards"}, true},
      {"cards.delete", {"cards", "wait_s"}, {"cards"}, true},
      {"cards.sync", {"doors", "wait_s"}, {}, true},
      {"cards.status", {"doors"}, {}, true},
      {"status", {}, {}, false},
  };
  return shapes;
}

// A value as its sender wrote it, cut short, for a refusal's text.
std::string Shown(const Json::Value& value) {
  std::string text;
  try {
    text = CanonicalJson(value);
  } catch (const CanonicalFormError&) {
    text = "a value with no canonical form";
  }
  return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

// A JSON integer (not 17.0, not "17") from `low` to `high`.
std::optional<std::int64_t> Integer(const Json::Value& value, std::int64_t low, std::int64_t high) {
  if (value.type() == Json::intValue) {
    const std::int64_t n = value.asLargestInt();
    if (n >= low && n <= high) return n;
  } else if (value.type() == Json::uintValue) {
    const std::uint64_t n = value.asLargestUInt();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        static_cast<std::int64_t>(n) >= low && static_cast<std::int64_t>(n) <= high)
      return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

class ArgsReader {
 public:
  // The first fault found, named by its place ("args.cards[3].card_id").
  std::optional<Refusal> fault;

  void Fail(const std::string& where, const std::string& text) {
    if (!fault) fault = Refusal{"bad_field", where + ": " + text};
  }

  void Members(const Json::Value& object, const std::string& where, const std::vector<const char*>& allowed) {
    for (const std::string& name : object.getMemberNames()) {
      if (std::any_of(allowed.begin(), allowed.end(), [&](const char* known) { return name == known; })) continue;
      std::string names;
      for (const char* known : allowed) names += (names.empty() ? "" : ", ") + std::string(known);
      Fail(where + "." + name.substr(0, 64),
           "not expected here; " + (names.empty() ? std::string("this takes no arguments") : "expected " + names));
    }
  }

  DoorSelection Doors(const Json::Value& doors, const std::string& where, bool all_allowed) {
    DoorSelection selection;
    if (all_allowed && doors.isString() && doors.asString() == kAll) {
      selection.all = true;
      return selection;
    }
    const std::string form =
        all_allowed ? "a list of data ids such as [17, 18], or \"all\"" : "a list of data ids such as [17, 18]";
    if (!doors.isArray() || doors.empty()) {
      Fail(where, "expected " + form);
      return selection;
    }
    std::set<unsigned int> seen;
    for (Json::ArrayIndex i = 0; i < doors.size(); ++i) {
      const std::string place = where + "[" + std::to_string(i) + "]";
      const std::optional<std::int64_t> id = Integer(doors[i], 1, std::numeric_limits<std::uint32_t>::max());
      if (!id) {
        Fail(place, Shown(doors[i]) + " is not a data id; expected an integer from 1 to 4294967295");
      } else if (!seen.insert(static_cast<unsigned int>(*id)).second) {
        Fail(place, "door " + std::to_string(*id) + " is named twice");
      }
    }
    selection.doors.assign(seen.begin(), seen.end());
    return selection;
  }

  std::string Text(const Json::Value& object, const std::string& where, const char* name) {
    const Json::Value& value = object[name];
    if (!value.isString()) {
      Fail(where + "." + name, value.isNull() && !object.isMember(name) ? "missing" : "expected a string");
      return "";
    }
    return value.asString();
  }

  void Cards(const Json::Value& cards, OperationArgs& args) {
    const bool put = args.op == "cards.put";
    if (!cards.isArray() || cards.empty()) {
      Fail("args.cards", "expected a list of one or more card objects");
      return;
    }
    if (cards.size() > kMaxCardsPerRequest) {
      Fail("args.cards",
           std::to_string(cards.size()) + " cards; a request takes at most " + std::to_string(kMaxCardsPerRequest));
      return;
    }
    std::set<std::int64_t> seen;
    for (Json::ArrayIndex i = 0; i < cards.size() && !fault; ++i) {
      const std::string where = "args.cards[" + std::to_string(i) + "]";
      const Json::Value& card = cards[i];
      if (!card.isObject()) {
        Fail(where, "expected a card object");
        return;
      }
      Members(card, where,
              put ? std::vector<const char*>{"card_id", "card_number", "end_date", "doors"}
                  : std::vector<const char*>{"card_id", "doors"});
      const std::optional<std::int64_t> id = Integer(card["card_id"], 1, std::numeric_limits<std::int64_t>::max());
      if (!id) {
        Fail(where + ".card_id", card.isMember("card_id")
                                     ? Shown(card["card_id"]) + " is not a card id; expected an integer from 1 to " +
                                           std::to_string(std::numeric_limits<std::int64_t>::max())
                                     : std::string("missing"));
        return;
      }
      if (!seen.insert(*id).second) Fail(where + ".card_id", "card " + std::to_string(*id) + " is named twice");
      DoorSelection doors;
      doors.all = true;
      if (card.isMember("doors")) doors = Doors(card["doors"], where + ".doors", true);
      if (put) {
        CardPut entry{*id, Text(card, where, "card_number"), Text(card, where, "end_date"), doors};
        args.put.push_back(std::move(entry));
      } else {
        args.deleted.push_back(CardDelete{*id, doors});
      }
    }
  }
};

}  // namespace

std::variant<OperationArgs, Refusal> ReadOperationArgs(const std::string& op, const Json::Value& args, int max_wait_s) {
  const auto shape = std::find_if(Shapes().begin(), Shapes().end(), [&](const ArgsShape& s) { return op == s.op; });
  if (shape == Shapes().end())
    return Refusal{"unknown_operation", "op: \"" + op.substr(0, 64) + "\" is not an operation"};
  if (!args.isObject()) return Refusal{"bad_field", "args: expected a JSON object"};
  ArgsReader reader;
  OperationArgs read;
  read.op = op;
  read.wait_s = std::min(kDefaultWaitS, std::max(max_wait_s, 0));
  reader.Members(args, "args", shape->members);
  for (const char* name : shape->required)
    if (!args.isMember(name)) reader.Fail(std::string("args.") + name, "missing");
  if (reader.fault) return *reader.fault;
  if (args.isMember("doors")) {
    read.doors = reader.Doors(args["doors"], "args.doors", shape->all_doors);
  } else {
    // Left out, the doors of cards.sync and cards.status are all of them.
    read.doors.all = shape->all_doors && std::find(shape->members.begin(), shape->members.end(),
                                                   std::string("doors")) != shape->members.end();
  }
  if (args.isMember("cards")) reader.Cards(args["cards"], read);
  if (args.isMember("wait_s")) {
    const std::optional<std::int64_t> wait = Integer(args["wait_s"], 0, std::max(max_wait_s, 0));
    if (!wait)
      reader.Fail("args.wait_s", Shown(args["wait_s"]) + " is out of range; expected an integer from 0 to " +
                                     std::to_string(std::max(max_wait_s, 0)) + " (seconds)");
    else
      read.wait_s = static_cast<int>(*wait);
  }
  if (reader.fault) return *reader.fault;
  return read;
}

DoorSelection NamedDoors(const OperationArgs& args) {
  if (args.op == "status") return {};
  if (args.op != "cards.put" && args.op != "cards.delete") return args.doors;
  DoorSelection named;
  std::set<unsigned int> doors;
  const auto take = [&](const DoorSelection& selection) {
    named.all = named.all || selection.all;
    doors.insert(selection.doors.begin(), selection.doors.end());
  };
  for (const CardPut& card : args.put) take(card.doors);
  for (const CardDelete& card : args.deleted) take(card.doors);
  if (named.all) return DoorSelection{true, {}};
  named.doors.assign(doors.begin(), doors.end());
  return named;
}

}  // namespace remote
