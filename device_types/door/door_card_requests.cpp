/*
 * Checks a card and turns card changes, door openings and report queries into the code and JSON
 * text the door device reads. Check comes first and rewrites the card in place; Add then copies
 * number and date from it without testing them again. The helpers share one findings list, where
 * an entry refuses the card unless its last member is set to true.
 */
#include "device_types/door/door_card_requests.h"

#include <limits>
#include <optional>
#include <string>

#include <json/value.h>
#include <boost/date_time/gregorian/formatters.hpp>
#include <boost/date_time/gregorian/greg_date.hpp>

#include "door/card_block.h"
#include "door/command_table.h"
#include "door/door_constants.h"
#include "door/reply_state.h"
#include "host/compact_json.h"

namespace qelhost {
namespace {

// The device reads a card id from its member name as decimal digits only,
// into a signed 32-bit value: a negative id never reaches the controller.
constexpr std::int64_t kLastCardId = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kAddressBytes = 1;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

void CheckId(const CardEntry& card, std::vector<CardFinding>& findings) {
  const std::string id = std::to_string(card.id);
  if (card.id < 0 || card.id > kLastCardId) {
    findings.push_back(
        {"card_id", id + " is outside the card ids the controller takes; write 0.." + std::to_string(kLastCardId)});
  } else if (card.id > card_block::kLastSwipeCardId) {
    // Only a warning, since the id is still within the range the controller takes. The mask keeps
    // the low 24 bits, so card 16777217 would show up in swipes as card 1.
    findings.push_back({"card_id",
                        id + " is above " + std::to_string(card_block::kLastSwipeCardId) +
                            ": a swipe record carries 24 bits, so this card's swipes show card " +
                            std::to_string(card.id & card_block::kLastSwipeCardId),
                        true});
  }
}

void CheckNumber(CardEntry& card, bool truncate, std::vector<CardFinding>& findings) {
  const std::size_t room = card_block::kCardNumberBytes;
  if (card.number.find('\0') != std::string::npos) {
    // The controller reads the number up to its first zero byte.
    findings.push_back({"card_number", "holds a zero byte; write the number's text only"});
    // Refused even with truncate set: cutting is offered for length only.
    return;
  }
  if (card.number.size() <= room) return;
  const std::string length = std::to_string(card.number.size());
  if (!truncate) {
    findings.push_back({"card_number", Quoted(card.number) + " is " + length + " bytes; the card block holds " +
                                           std::to_string(room) + " at most (truncating cuts it)"});
    return;
  }
  // Cut where a character starts, so that the number stays readable text
  // (the block's field takes a shorter one, padded with zero bytes).
  std::size_t keep = room;
  while (keep > 0 && (static_cast<unsigned char>(card.number[keep]) & 0xC0) == 0x80) --keep;
  // The byte at index room is the first that does not fit. If it is the last byte of a three-byte
  // UTF-8 character, the loop has stepped back two places, so keep is room - 2 and the character
  // goes as a whole.
  const std::string cut = card.number.substr(0, keep);
  findings.push_back({"card_number", Quoted(card.number) + " is " + length + " bytes; cut to " + Quoted(cut), true});
  card.number = cut;
}

// Adds at most one finding, and leaves end_date as it was given unless the date is both readable
// and in range.
void CheckEndDate(CardEntry& card, std::vector<CardFinding>& findings) {
  const std::optional<boost::gregorian::date> date = card_block::ReadEndDate(card.end_date);
  if (!date) {
    findings.push_back({"end_date", card.end_date + " is not a date; write YYYY-MM-DD"});
    return;
  }
  const std::string first = std::to_string(card_block::kFirstExpiryYear) + "-01-01";
  const std::string last = std::to_string(card_block::kLastExpiryYear) + "-12-31";
  if (!card_block::ExpiryYearFits(*date)) {
    findings.push_back({"end_date", card.end_date + " is outside " + first + ".." + last +
                                        " (the card block keeps the year in 7 bits from " +
                                        std::to_string(card_block::kFirstExpiryYear) + ")"});
    return;
  }
  card.end_date = boost::gregorian::to_iso_extended_string(*date);
}

class DoorCards final : public CardRequests {
 public:
  // All three checks run even after one fails, so a single call can report a bad id, number and
  // date together.
  std::vector<CardFinding> Check(CardEntry& card, bool truncate) const override {
    std::vector<CardFinding> findings;
    CheckId(card, findings);
    CheckNumber(card, truncate, findings);
    CheckEndDate(card, findings);
    return findings;
  }

  DeviceRequest Add(const CardEntry& card) const override {
    Json::Value block(Json::objectValue);
    block[door_constants::kCardNumberKey] = card.number;
    block[door_constants::kEndDateKey] = card.end_date;
    Json::Value request(Json::objectValue);
    // The card id travels as the member name, not as a field: card 17 becomes an object whose
    // member "17" holds number and date.
    request[std::to_string(card.id)] = block;
    return {door_constants::kAddCardCode, CompactJson(request)};
  }

  DeviceRequest Delete(std::int64_t card_id) const override {
    Json::Value request(Json::objectValue);
    // Deleting needs the id alone, so its member's value is null.
    request[std::to_string(card_id)] = Json::Value();
    return {door_constants::kDeleteCardCode, CompactJson(request)};
  }

  DeviceRequest OpenDoor() const override {
    Json::Value request(Json::objectValue);
    request[door_constants::kSignalIdKey] = door_constants::kDoorSignalId;
    request[door_constants::kSetValueKey] = "1";
    return {door_constants::kOpenDoorCode, CompactJson(request)};
  }

  DeviceRequest Report() const override { return {door_constants::kReportCode, std::string()}; }

  RequestOutcome Outcome(std::int32_t reported) const override {
    if (reported == ctrl_result::kAcknowledged) return RequestOutcome::kAcknowledged;
    if (reported == ctrl_result::kRefused) return RequestOutcome::kRefused;
    // Any other value is kept apart from a refusal, because it does not tell whether the request
    // was taken.
    return RequestOutcome::kUnknown;
  }

  std::size_t AddRequestBytes() const override {
    // An addition is counted as the address byte, the command frame and the card block, so a
    // change to what the device sends must be matched here.
    return kAddressBytes + door_command::kFrameSize + card_block::kAddBlockSize;
  }
  int AddRequestPausesMs() const override { return card_block::kAddRequestPauses * door_constants::kSendDelayMs; }
};

}  // namespace

const CardRequests& DoorCardRequests() {
  static const DoorCards cards;
  return cards;
}

}  // namespace qelhost
