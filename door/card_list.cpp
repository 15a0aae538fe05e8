#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/date_time/gregorian/parsers.hpp>

#include "door/command_table.h"
#include "door/door_tavo.h"

namespace {

constexpr std::size_t kAddBlockSize = 33;
constexpr std::size_t kDeleteBlockSize = 5;
constexpr unsigned char kAddBlockHead = 0x55;
constexpr std::size_t kCardNumberAt = 10;
constexpr std::size_t kCardNumberSize = 11;
constexpr std::size_t kExpiryAt = 29;
// The controller counts expiry years from 2000 in 7 bits.
constexpr int kFirstExpiryYear = 2000;
constexpr int kLastExpiryYear = 2127;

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

// from_string reads the first three fields between the separators ",-./ "
// and ignores the rest. A field it could accept holds only ASCII letters and
// digits (a number may start with '+'). Anything else is refused here,
// before the date library sees it: Boost 1.74's lexical_cast overflows a
// signed int on some such bytes before it notices they are no digits.
bool PlausibleDateText(const std::string& text) {
  static const char kSeparators[] = ",-./ ";
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find_first_not_of(kSeparators, at);
    if (at == std::string::npos) return true;  // too few fields: from_string refuses
    const std::size_t end = std::min(text.find_first_of(kSeparators, at), text.size());
    for (std::size_t i = at; i < end; ++i) {
      const char c = text[i];
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!alnum && !(c == '+' && i == at)) return false;
    }
    at = end;
  }
  return true;
}

// Packs an expiry date into the two bytes the controller keeps it in: a 7-bit
// year from 2000, the day's top bit beside it, then the day's low four bits
// over the month. False for a text that is no date or a year the 7 bits
// cannot hold (a wrapped year would turn an expired card into a valid one).
bool PackExpiry(const std::string& text, unsigned char& year_byte, unsigned char& day_month_byte) {
  if (!PlausibleDateText(text)) return false;
  boost::gregorian::date date;
  try {
    date = boost::gregorian::from_string(text);
  } catch (const std::exception&) {
    return false;
  }
  const int year = date.year();
  const int month = date.month();
  const int day = date.day();
  if (year < kFirstExpiryYear || year > kLastExpiryYear) return false;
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
  const Json::Value& card_number = card["CardNumber"];
  const Json::Value& end_date = card["EndDate"];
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
  std::memcpy(block + kCardNumberAt, number.data(), std::min(number.size(), kCardNumberSize));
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
