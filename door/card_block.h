#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/date_time/gregorian/parsers.hpp>

// What the card block of a card-list request can hold, and how its end date
// is read: the device packs the block (card_list.cpp) and the host checks
// operators' cards against the same limits before they are sent, so the two
// must read a card alike. Plug-in code: nothing here may come from the host.
namespace card_block {

inline constexpr std::size_t kAddBlockSize = 33;
inline constexpr std::size_t kDeleteBlockSize = 5;
// An addition pauses before its address byte, its frame and its block.
inline constexpr int kAddRequestPauses = 3;
// The card number's field: longer texts lose their tail.
inline constexpr std::size_t kCardNumberBytes = 11;
// The controller counts expiry years from 2000 in 7 bits.
inline constexpr int kFirstExpiryYear = 2000;
inline constexpr int kLastExpiryYear = 2127;
// The last card id a swipe record reports as it is: it carries 24 bits.
inline constexpr long long kLastSwipeCardId = 0xFFFFFF;

// from_string reads the first three fields between the separators ",-./ "
// and ignores the rest. A field it could accept holds only ASCII letters and
// digits (a number may start with '+'). Anything else is refused here,
// before the date library sees it: Boost 1.74's lexical_cast overflows a
// signed int on some such bytes before it notices they are no digits.
inline bool PlausibleDateText(const std::string& text) {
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

// The end date `text` names as boost::gregorian::from_string reads it
// (2025-06-30, 2025/6/30, 2025-Jun-30 ...), whatever its year; nothing for
// a text that is no date.
inline std::optional<boost::gregorian::date> ReadEndDate(const std::string& text) {
  if (!PlausibleDateText(text)) return std::nullopt;
  try {
    return boost::gregorian::from_string(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the block's 7-bit year holds `date`'s year: a wrapped year would
// turn an expired card into a valid one.
inline bool ExpiryYearFits(const boost::gregorian::date& date) {
  const int year = date.year();
  return year >= kFirstExpiryYear && year <= kLastExpiryYear;
}

}  // namespace card_block
