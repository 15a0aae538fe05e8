#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "door/card_block.h"
#include "door/command_table.h"
#include "door/door_tavo.h"

namespace {

using card_block::kAddBlockSize;
using card_block::kCardNumberBytes;
using card_block::kDeleteBlockSize;
using card_block::kFirstExpiryYear;
constexpr unsigned char kAddBlockHead = 0x55;
constexpr std::size_t kCardNumberAt = 10;
constexpr std::size_t kExpiryAt = 29;

enum class Shape { kInvalid, kNoCard, kCard };

// A card request names its card by a member name; only the first member (the
// library keeps them in byte order of their names) is acted on. An array
// with elements is no card list at all; a value without members asks for
// nothing.
Shape CardRequestShape(const Json::Value& request) {
  if (request.isArray() && !request.empty()) return Shape::kInvalid;
  if (!request.isObject() || request.empty()) return Shape::kNoCard;
  return Shape::kCard;
}

// A card ID is written in decimal digits only (leading zeros allowed) and
// fits a signed 32-bit value. Anything else, such as "12abc", "1e3", "0x10"
// or " 12", would otherwise reach the controller as a different card.
bool CardIdFromName(const std::string& name, std::int32_t& id) {
  if (name.empty()) return false;
  std::int64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
  }
  id = static_cast<std::int32_t>(value);
  return true;
}

// Packs an expiry date into the two bytes the controller keeps it in: a 7-bit
// year from 2000, the day's top bit beside it, then the day's low four bits
// over the month. False for a text that is no date or a year the 7 bits
// cannot hold (a wrapped year would turn an expired card into a valid one).
bool PackExpiry(const std::string& text, unsigned char& year_byte, unsigned char& day_month_byte) {
  const std::optional<boost::gregorian::date> read = card_block::ReadEndDate(text);
  if (!read || !card_block::ExpiryYearFits(*read)) return false;
  const boost::gregorian::date& date = *read;
  const int year = date.year();
  const int month = date.month();
  const int day = date.day();
  year_byte = static_cast<unsigned char>(((year - kFirstExpiryYear) & 0x7F) | (day >= 16 ? 0x80 : 0x00));
  day_month_byte = static_cast<unsigned char>((day % 16) * 16 + month);
  return true;
}

}  // namespace

int DoorTavo::AddCard(const Json::Value& request) {
  const Shape shape = CardRequestShape(request);
  if (shape != Shape::kCard) return shape == Shape::kInvalid ? -1 : 0;

  const Json::Value::const_iterator first = request.begin();
  const Json::Value& card = *first;
  if (!card.isObject() && !card.isNull()) return -1;
  const Json::Value& card_number = card[door_constants::kCardNumberKey];
  const Json::Value& end_date = card[door_constants::kEndDateKey];
  if (!ReadableAsText(card_number) || !ReadableAsText(end_date)) return -1;
  std::int32_t id = 0;
  if (!CardIdFromName(first.name(), id)) return -1;
  unsigned char block[kAddBlockSize] = {};
  if (!PackExpiry(end_date.asString(), block[kExpiryAt], block[kExpiryAt + 1])) return -1;

  block[0] = kAddBlockHead;
  const std::uint32_t bits = static_cast<std::uint32_t>(id);
  for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<unsigned char>(bits >> (24 - 8 * i));
  // Eleven bytes at most and no terminating zero when the text fills them.
  const std::string number = card_number.asString();
  std::memcpy(block + kCardNumberAt, number.data(), std::min(number.size(), kCardNumberBytes));
  block[31] = genCheckNum(block, 0, 31);
  block[32] = genCheckNum(block, 0, 32);

  // Only an addition waits before its address byte.
  Pause();
  SendCommand(door_command::kAddlst);
  SendUnit(block, kAddBlockSize);

  ctrl_pending_ = 1;
  state_ = reply_state::kCardListAck;
  return 0;
}

int DoorTavo::DeleteCard(const Json::Value& request) {
  const Shape shape = CardRequestShape(request);
  if (shape != Shape::kCard) return shape == Shape::kInvalid ? -1 : 0;

  std::int32_t id = 0;
  if (!CardIdFromName(request.begin().name(), id)) return -1;
  unsigned char block[kDeleteBlockSize] = {};
  const std::uint32_t bits = static_cast<std::uint32_t>(id);
  // Least significant byte first, unlike the addition's block.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(bits >> (8 * i));
  block[4] = genCheckNum(block, 0, 4);

  SendCommand(door_command::kDellst);
  SendUnit(block, kDeleteBlockSize);

  ctrl_pending_ = 1;
  state_ = reply_state::kCardListAck;
  return 0;
}
