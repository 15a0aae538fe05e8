/*
 * Turns one request line into an action on a simulated controller and a JSON reply.
 * HandleBusControlLine picks the controller and hands the remaining text to HandleControlLine,
 * which splits it into words and dispatches on the first. The handlers check the word count before
 * they index the words, and parse every argument before they change the simulator, so an error
 * reply leaves the controller as it was. Text put into a reply goes through JsonString, which
 * keeps the reply valid whatever the request contained.
 */
#include "sim/control_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace {

std::string Error(const std::string& what) { return "{\"ok\":false,\"error\":" + JsonString(what) + "}"; }

// Decimal, or hexadecimal after 0x; the whole word must be the number.
bool ParseNumber(const std::string& word, unsigned long max, unsigned long* value) {
  // strtoul accepts a sign itself and would turn -1 into its largest value, so a leading sign is
  // refused first.
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  // A bare "0x" is too short for this and fails below as decimal, stopping at the x. The base is
  // always given explicitly, so "010" is 10, not octal 8.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const char* begin = word.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const unsigned long v = std::strtoul(begin, &end, hex ? 16 : 10);
  // Rejects, in order, overflow, a word with no digits, trailing characters such as in "12a", and
  // a value above max. *value is written only on success.
  if (errno != 0 || end == begin || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// "14:07" is cut into "14" and "07" and gives 14 and 7. "24:00" fails on the range, and "14:07:30"
// fails because "07:30" is not a number. The outputs change only when both halves parse.
bool ParseHourMinute(const std::string& word, int* hour, int* minute) {
  const std::size_t colon = word.find(':');
  if (colon == std::string::npos) return false;
  unsigned long h = 0, m = 0;
  if (!ParseNumber(word.substr(0, colon), 23, &h) || !ParseNumber(word.substr(colon + 1), 59, &m)) return false;
  *hour = static_cast<int>(h);
  *minute = static_cast<int>(m);
  return true;
}

// CODE CARD [HH:MM] from words[first]; an error reply when they do not parse.
std::string ParseSwipe(const ControllerSim& sim, const std::vector<std::string>& words, std::size_t first,
                       unsigned long* code, unsigned long* card, boost::posix_time::ptime* when) {
  // The caller must have made sure that words[first] and words[first + 1] exist. swipe passes 1 as
  // first; swipes passes 2, to step over COUNT.
  if (!ParseNumber(words[first], 0xFF, code)) return Error("CODE must be 0 to 255: " + words[first]);
  if (!ParseNumber(words[first + 1], 0xFFFFFF, card)) return Error("CARD must be 0 to 16777215: " + words[first + 1]);
  *when = sim.Clock();
  // The optional time is present exactly when one word follows the card. It replaces the time of
  // day but keeps the date of the simulator's clock; without it the record gets that clock's
  // current time.
  if (words.size() == first + 3) {
    int hour = 0, minute = 0;
    if (!ParseHourMinute(words[first + 2], &hour, &minute)) return Error("time must be HH:MM: " + words[first + 2]);
    *when = boost::posix_time::ptime(when->date(), boost::posix_time::time_duration(hour, minute, 0));
  }
  return std::string();
}

std::string Stored(const ControllerSim& sim) {
  return "{\"ok\":true,\"stored\":" + std::to_string(sim.State().stored) + "}";
}

std::string Swipe(ControllerSim& sim, const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 4) return Error("usage: swipe CODE CARD [HH:MM]");
  unsigned long code = 0, card = 0;
  boost::posix_time::ptime when;
  const std::string error = ParseSwipe(sim, words, 1, &code, &card, &when);
  if (!error.empty()) return error;
  // The 0 lets AddSwipe store the card's top byte in that place: card 1234567 is 0x12D687 and is
  // stored as 12 D6 87. A nonzero value would replace the 12.
  if (!sim.AddSwipe(static_cast<unsigned char>(code), 0, static_cast<unsigned int>(card), when)) {
    return Error("record memory full");
  }
  return Stored(sim);
}

// COUNT records at once, cards FIRST, FIRST+1, ...: all of them or none.
std::string Swipes(ControllerSim& sim, const std::vector<std::string>& words) {
  if (words.size() < 4 || words.size() > 5) return Error("usage: swipes COUNT CODE FIRST_CARD [HH:MM]");
  unsigned long count = 0, code = 0, card = 0;
  if (!ParseNumber(words[1], ControllerSim::kMaxRecords, &count)) {
    return Error("COUNT must be 0 to " + std::to_string(ControllerSim::kMaxRecords) + ": " + words[1]);
  }
  boost::posix_time::ptime when;
  const std::string error = ParseSwipe(sim, words, 2, &code, &card, &when);
  if (!error.empty()) return error;
  // card + count is one past the last card. FIRST_CARD 16777215 with COUNT 1 gives exactly
  // 0x1000000 and passes; COUNT 2 is refused, since AddSwipe keeps only 24 bits and the second
  // card would become 0.
  if (card + count > 0x1000000) return Error("the last card passes 16777215");
  // Room for the whole batch is checked before the first record is added, so a batch that does not
  // fit adds nothing. COUNT 0 passes and just reports the stored number.
  if (sim.State().stored + count > ControllerSim::kMaxRecords) return Error("record memory full");
  for (unsigned long i = 0; i < count; ++i) {
    sim.AddSwipe(static_cast<unsigned char>(code), 0, static_cast<unsigned int>(card + i), when);
  }
  return Stored(sim);
}

std::string SetFault(ControllerSim& sim, const std::vector<std::string>& words) {
  if (words.size() < 2 || words.size() > 3)
    return Error("usage: fault none|silence|garbage|wrong-ack|truncate [COUNT]");
  ControllerSim::Fault fault = ControllerSim::Fault::kNone;
  if (!ParseFaultName(words[1], &fault)) return Error("unknown fault: " + words[1]);
  // Without COUNT the fault hits one reply. The simulator counts down per affected reply, and
  // wrong-ack is used up only by acknowledgements. COUNT 0 clears the fault.
  unsigned long count = 1;
  if (words.size() == 3 && !ParseNumber(words[2], 1000000, &count)) return Error("COUNT must be 0 to 1000000");
  sim.SetFault(fault, static_cast<int>(count));
  return "{\"ok\":true}";
}

// cards refuse|ignore [COUNT], cards normal; COUNT absent: until normal.
std::string SetCardFault(ControllerSim& sim, const std::vector<std::string>& words) {
  const char* usage = "usage: cards refuse|ignore [COUNT] | cards normal";
  if (words.size() < 2 || words.size() > 3) return Error(usage);
  ControllerSim::CardFault fault = ControllerSim::CardFault::kNormal;
  if (words[1] == "refuse") {
    fault = ControllerSim::CardFault::kRefuse;
  } else if (words[1] == "ignore") {
    fault = ControllerSim::CardFault::kIgnore;
  } else if (words[1] != "normal") {
    return Error("unknown card fault: " + words[1]);
  }
  if (fault == ControllerSim::CardFault::kNormal && words.size() == 3) return Error(usage);
  unsigned long count = 0;
  if (words.size() == 3 && !ParseNumber(words[2], 1000000, &count)) return Error("COUNT must be 0 to 1000000");
  // -1 never counts down in HandleCardRequest, so the fault lasts until it is set anew. An
  // explicit COUNT of 0 has the same effect as normal.
  sim.SetCardFault(fault, words.size() == 3 ? static_cast<int>(count) : -1);
  return "{\"ok\":true}";
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      // Room for the backslash, the u, four hex digits and the terminating zero, seven in all.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string StateJson(const ControllerSim::Snapshot& s) {
  std::string out = "{\"ok\":true,\"address\":" + std::to_string(s.address);
  out += ",\"clock\":" + JsonString(ClockText(s.clock));
  out += ",\"clock_set_count\":" + std::to_string(s.clock_set_count);
  out += ",\"stored\":" + std::to_string(s.stored);
  out += ",\"cards\":[";
  for (std::size_t i = 0; i < s.cards.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(s.cards[i].id) + ",\"number\":" + JsonString(s.cards[i].number) +
           ",\"end_date\":" + JsonString(s.cards[i].end_date) + "}";
  }
  out += "],\"card_requests\":" + std::to_string(s.card_requests);
  out += ",\"card_requests_by_id\":{";
  // The map has no index to test, so a flag tells when a comma is due.
  bool first = true;
  for (const auto& entry : s.card_requests_by_id) {
    if (!first) out += ',';
    first = false;
    // JSON object keys must be strings, hence the quotes around the numeric card ID.
    out += "\"" + std::to_string(entry.first) + "\":" + std::to_string(entry.second);
  }
  out += "},\"received\":[";
  for (std::size_t i = 0; i < s.received.size(); ++i) {
    if (i) out += ',';
    out += JsonString(s.received[i]);
  }
  return out + "]}";
}

std::string HandleBusControlLine(SimBus& bus, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string verb, number;
  in >> verb;
  // The untouched line is passed on, not the stream, from which the first word is already taken.
  // An empty line also goes this way and is answered there as an empty request.
  if (verb != "address") return HandleControlLine(bus.First(), line, quit);
  unsigned long address = 0;
  if (!(in >> number) || !ParseNumber(number, 0xFF, &address)) return Error("usage: address N REQUEST...");
  ControllerSim* sim = bus.Find(static_cast<unsigned char>(address));
  if (sim == nullptr) return Error("no controller at address " + std::to_string(address) + " on this line");
  std::string rest;
  // For "address 6 state" rest is " state"; the leading blank vanishes when the words are split.
  // With nothing after the number, the reply is "empty request".
  std::getline(in, rest);
  return HandleControlLine(*sim, rest, quit);
}

std::string HandleControlLine(ControllerSim& sim, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  if (words.empty()) return Error("empty request");
  const std::string& verb = words[0];
  if (verb == "swipe") return Swipe(sim, words);
  if (verb == "swipes") return Swipes(sim, words);
  if (verb == "fault") return SetFault(sim, words);
  if (verb == "cards") return SetCardFault(sim, words);
  if (verb == "state") {
    if (words.size() != 1) return Error("usage: state");
    return StateJson(sim.State());
  }
  if (verb == "quit") {
    // Only the flag is set, and it is not reset for other requests. The reply still has to reach
    // the client, so stopping is left to the caller.
    if (quit) *quit = true;
    return "{\"ok\":true}";
  }
  return Error("unknown request: " + verb);
}
