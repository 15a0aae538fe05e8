/*
 * Turns the text of an import file into wanted cards and a list of findings. ReadImport settles
 * the format, has the matching reader split the text into rows, and feeds these in file order to
 * one Importer. For each row the Importer reads the card id, resolves the doors, has those doors'
 * controllers check the card, and then claims each door and card pair. Faults are collected in the
 * shared result instead of thrown, so one pass can report faults of many lines, and the cards are
 * dropped at the end if there was an error.
 */
#include "cards/card_import.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cards/import_rows.h"

namespace qelhost {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Signs, spaces and an empty text give nothing, as does a number past 64 bits. Leading zeros pass,
// so "007" reads as 7.
std::optional<std::uint64_t> Digits(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The doors an import may name, and the order "all" gives them in.
class DoorList {
 public:
  // The CardRequests pointers are kept as given, so what they point to must outlive the list.
  explicit DoorList(const std::vector<ImportDoor>& doors) {
    for (const ImportDoor& door : doors) {
      cards_.emplace(door.data_id, door.cards);
      if (door.cards) with_cards_.push_back(door.data_id);
    }
  }

  const std::vector<unsigned int>& WithCards() const { return with_cards_; }
  const CardRequests* FirstCards() const { return with_cards_.empty() ? nullptr : cards_.at(with_cards_[0]); }

  // The door `text` names, or nothing with its fault in `message`.
  std::optional<unsigned int> Find(const std::string& text, std::string& message) const {
    const std::optional<std::uint64_t> id = Digits(text);
    // The range is tested before the cast below, which would otherwise wrap: 4294967297 would
    // become 1 and name another door.
    if (!id || *id > UINT32_MAX) {
      message = (text.empty() ? std::string("an empty door") : "\"" + text + "\" is not a data id") +
                "; write data ids separated by ';', or all";
      return std::nullopt;
    }
    const unsigned int data_id = static_cast<unsigned int>(*id);
    const auto found = cards_.find(data_id);
    if (found == cards_.end()) {
      message = "door " + text + " is not a device of this unit; " + Listed();
      return std::nullopt;
    }
    if (!found->second) {
      message = "door " + text + " keeps no card list (its device type has none); " + Listed();
      return std::nullopt;
    }
    return data_id;
  }

  // Throws std::out_of_range for an unknown id. Ids from Find or WithCards are known and have a
  // non-null pointer.
  const CardRequests* Cards(unsigned int data_id) const { return cards_.at(data_id); }

 private:
  std::string Listed() const {
    if (with_cards_.empty()) return "no device of this unit keeps card lists";
    std::string text = "the doors with card lists are ";
    for (std::size_t i = 0; i < with_cards_.size(); ++i) text += (i ? ", " : "") + std::to_string(with_cards_[i]);
    return text;
  }

  std::map<unsigned int, const CardRequests*> cards_;
  std::vector<unsigned int> with_cards_;
};

// The card id as written: a whole number, which the doors' checks then hold
// against what their controllers take.
std::optional<std::int64_t> CardId(const std::string& text, std::string& message) {
  // A leading minus is set aside for the digit test, so "-5" is read as a number and left to the
  // doors' checks, while "-" alone and "+5" are refused here.
  const std::string digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    message = "\"" + text + "\" is not an integer; write the card id as a whole number";
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With the text known to be digits, what fails here is overflow, as with 9223372036854775808,
  // one above the largest value.
  if (fault != std::errc() || end != text.data() + text.size()) {
    message = text + " is far outside the range of card ids";
    return std::nullopt;
  }
  return value;
}

// One Importer must take all rows of a file, since claimed_ carries over from row to row. It holds
// references to the options and the result, which must outlive it.
class Importer {
 public:
  Importer(const std::vector<ImportDoor>& doors, const ImportOptions& options, ImportResult& result)
      : doors_(doors), options_(options), result_(result) {}

  void Take(const ImportRow& row) {
    WantedCard wanted;
    wanted.line = row.line;
    wanted.card.number = row.card_number;
    wanted.card.end_date = row.end_date;
    std::string message;
    const std::optional<std::int64_t> id = CardId(row.card_id, message);
    if (id) {
      wanted.card.id = *id;
    } else {
      Error(row.line, "card_id", message);
    }
    wanted.data_ids = Doors(row);
    Check(wanted, id.has_value());
    // An unread id leaves the card's default in place; claiming that could report two such lines
    // as the same card.
    if (id) Claim(wanted);
    result_.cards.push_back(std::move(wanted));
  }

 private:
  void Error(std::size_t line, const std::string& field, const std::string& message) {
    result_.errors.push_back({line, field, message, false});
  }

  std::vector<unsigned int> Doors(const ImportRow& row) {
    if (row.all_doors) {
      if (doors_.WithCards().empty()) Error(row.line, "doors", "no device of this unit keeps card lists");
      return doors_.WithCards();
    }
    if (row.doors.empty()) Error(row.line, "doors", "no doors; write data ids separated by ';', or all");
    std::vector<unsigned int> ids;
    for (const std::string& text : row.doors) {
      std::string message;
      const std::optional<unsigned int> id = doors_.Find(text, message);
      // A bad or repeated door is reported and left out, and the loop goes on. Ids are compared as
      // numbers, so "3;03;x" gives door 3 and two errors.
      if (!id) {
        Error(row.line, "doors", message);
      } else if (std::find(ids.begin(), ids.end(), *id) != ids.end()) {
        Error(row.line, "doors", "door " + std::to_string(*id) + " is named twice");
      } else {
        ids.push_back(*id);
      }
    }
    return ids;
  }

  // Every card is held against each of its doors' kinds of card list; with
  // no door known yet, against the unit's first, so that a file's faults are
  // all named at once.
  void Check(WantedCard& wanted, bool id_read) {
    std::vector<const CardRequests*> kinds;
    for (unsigned int data_id : wanted.data_ids) {
      const CardRequests* cards = doors_.Cards(data_id);
      // Kinds are told apart by pointer, so doors sharing one CardRequests object have the card
      // checked once.
      if (std::find(kinds.begin(), kinds.end(), cards) == kinds.end()) kinds.push_back(cards);
    }
    if (kinds.empty() && doors_.FirstCards()) kinds.push_back(doors_.FirstCards());
    // Field and message pairs already reported for this row, so two kinds with the same complaint
    // give one finding.
    std::set<std::pair<std::string, std::string>> said;
    std::optional<CardEntry> written;
    for (const CardRequests* cards : kinds) {
      // Each kind starts from the card as the row gave it, so changes made by one kind's Check do
      // not reach the next.
      CardEntry card = wanted.card;
      for (const CardFinding& f : cards->Check(card, options_.truncate)) {
        // The id's own error is already recorded; a finding here would be about a number that is
        // not in the file.
        if (!id_read && f.field == "card_id") continue;
        if (!said.emplace(f.field, f.message).second) continue;
        (f.warning ? result_.warnings : result_.errors).push_back({wanted.line, f.field, f.message, f.warning});
      }
      if (!written) written = card;
    }
    if (written) wanted.card = *written;
  }

  void Claim(const WantedCard& wanted) {
    for (unsigned int data_id : wanted.data_ids) {
      const auto [at, first] = claimed_.emplace(std::make_pair(data_id, wanted.card.id), wanted.line);
      if (!first) {
        Error(wanted.line, "doors",
              "card " + std::to_string(wanted.card.id) + " is already listed for door " + std::to_string(data_id) +
                  " on line " + std::to_string(at->second));
      }
    }
  }

  DoorList doors_;
  const ImportOptions& options_;
  ImportResult& result_;
  std::map<std::pair<unsigned int, std::int64_t>, std::size_t> claimed_;
};

void ByLine(std::vector<ImportFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(),
                   [](const ImportFinding& a, const ImportFinding& b) { return a.line < b.line; });
}

}  // namespace

ImportResult ReadImport(const std::string& text, const std::vector<ImportDoor>& doors, const ImportOptions& options) {
  ImportResult result;
  // The mark is three bytes long. Left in, it would be the first non-blank byte and hide a '{'
  // from the "auto" test below.
  const std::string body = text.rfind(kByteOrderMark, 0) == 0 ? text.substr(3) : text;
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  std::string format = options.format;
  if (format == "auto") format = first != std::string::npos && body[first] == '{' ? "jsonl" : "csv";
  if (format != "csv" && format != "jsonl") {
    result.errors.push_back({0, "", "unknown format \"" + options.format + "\"; write auto, csv or jsonl", false});
    return result;
  }
  if (first == std::string::npos) {
    result.errors.push_back(
        {1, "", "the file is empty; write a header line and then a card a line, or a JSON object a line", false});
    return result;
  }
  const std::vector<ImportRow> rows =
      format == "csv" ? ReadCsvRows(body, result.errors) : ReadJsonRows(body, result.errors);
  Importer importer(doors, options, result);
  for (const ImportRow& row : rows) importer.Take(row);
  ByLine(result.errors);
  ByLine(result.warnings);
  // Cleared after all rows are taken, as rows with errors are added to the cards too. Warnings
  // alone leave the cards in place.
  if (!result.errors.empty()) result.cards.clear();
  return result;
}

}  // namespace qelhost
