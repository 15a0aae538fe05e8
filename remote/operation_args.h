#pragma once

// What each operation's "args" hold, read and checked before any door is
// touched:
//   door.open     {"doors": [17, 18]}                      each opened in turn
//   cards.put     {"cards": [{"card_id": 1, "card_number": "1234567",
//                             "end_date": "2027-12-31", "doors": [17] | "all"}],
//                  "wait_s": 120}
//   cards.delete  {"cards": [{"card_id": 1, "doors": [17] | "all"}], "wait_s": 120}
//   cards.sync    {"doors": [17] | "all", "wait_s": 120}
//   cards.status  {"doors": [17] | "all"}
//   status        {}
// "doors" of cards.sync and cards.status may be left out (all); a card's
// "doors" too (all). "wait_s" (0 to the configured most, default 120) is how
// long the reply waits for the controllers' outcomes; the ledger has the
// rest afterwards. At most kMaxCardsPerRequest cards, each card id once.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

#include "remote/remote_protocol.h"

namespace remote {

constexpr std::size_t kMaxCardsPerRequest = 10000;
constexpr int kDefaultWaitS = 120;

// "all" or a list of data ids (each once, at least one).
struct DoorSelection {
  bool all = false;
  std::vector<unsigned int> doors;  // ascending, when not all
};

struct CardPut {
  std::int64_t card_id = 0;
  std::string card_number;  // as given: the ledger checks it against the door's card block
  std::string end_date;     // "YYYY-MM-DD", as given: likewise
  DoorSelection doors;
};

struct CardDelete {
  std::int64_t card_id = 0;
  DoorSelection doors;
};

struct OperationArgs {
  std::string op;
  DoorSelection doors;  // door.open, cards.sync, cards.status
  std::vector<CardPut> put;
  std::vector<CardDelete> deleted;
  int wait_s = kDefaultWaitS;
};

// A refusal (reason "bad_field", naming the field: "args.cards[3].card_id:
// expected an integer from 1 to ...") for anything else: an unknown member,
// a wrong type, a door id that is not a data id. Whether the doors exist is
// the unit's to judge, not this.
std::variant<OperationArgs, Refusal> ReadOperationArgs(const std::string& op, const Json::Value& args, int max_wait_s);

// Every door the arguments name; `all` when any part of them says "all"
// (status names none).
DoorSelection NamedDoors(const OperationArgs& args);

}  // namespace remote
