// The controller's card list: additions and deletions, and the ways a
// controller may fail to take them.
#include <algorithm>
#include <cstdio>

#include "sim/controller_sim.h"

namespace {

// The card-list replies: taken ("&&" and a byte the device does not read),
// and refused (the second byte is not '&').
const std::vector<unsigned char> kListTaken = {0x26, 0x26, 0x00};
const std::vector<unsigned char> kListRefused = {0x26, 0x15, 0x15};

ControllerSim::Card DecodeAddition(const unsigned char* b) {
  ControllerSim::Card card;
  card.id = static_cast<std::uint32_t>(b[1]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
            static_cast<std::uint32_t>(b[3]) << 8 | b[4];
  const unsigned char* number = b + 10;
  card.number.assign(number, std::find(number, number + 11, 0x00));
  const int year = 2000 + (b[29] & 0x7F);
  const int day = (b[29] >> 7) << 4 | b[30] >> 4;
  const int month = b[30] & 0x0F;
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  card.end_date = date;
  return card;
}

// A deletion names its card least significant byte first.
std::uint32_t DecodeDeletion(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[3]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[1]) << 8 | b[0];
}

}  // namespace

void ControllerSim::HandleCardRequest(bool add, const unsigned char* b, std::vector<unsigned char>& out) {
  Card card;
  if (add) {
    card = DecodeAddition(b);
  } else {
    card.id = DecodeDeletion(b);
  }
  const std::string what = std::string(add ? "ADDLST " : "DELLST ") + std::to_string(card.id);
  ++card_requests_;
  ++card_requests_by_id_[card.id];
  CardFault fault = CardFault::kNormal;
  if (card_fault_count_ != 0) {
    fault = card_fault_;
    if (card_fault_count_ > 0 && --card_fault_count_ == 0) card_fault_ = CardFault::kNormal;
  }
  switch (fault) {
    case CardFault::kRefuse:
      Note(what + " refused");
      Reply(kListRefused, true, out);
      return;
    case CardFault::kIgnore:
      Note(what + " ignored");
      return;
    case CardFault::kNormal:
      break;
  }
  Note(what);
  if (add) {
    cards_[card.id] = card;
  } else {
    cards_.erase(card.id);
  }
  Reply(kListTaken, true, out);
}

void ControllerSim::SetCardFault(CardFault f, int count) {
  card_fault_count_ = f == CardFault::kNormal ? 0 : count;
  card_fault_ = card_fault_count_ == 0 ? CardFault::kNormal : f;
}
