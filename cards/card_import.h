#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cards/card_ledger.h"
#include "device_types/card_requests.h"

namespace qelhost {

// What a line of an import file holds wrong, or warns of.
struct ImportFinding {
  std::size_t line = 0;  // 1-based line of the file
  std::string field;     // "card_id", "card_number", "end_date", "doors", or "" for the line itself
  std::string message;
  bool warning = false;
};

// The doors an import may name: each door's data id and what its controller
// holds (null for a device type without card lists, which an import may not
// name).
struct ImportDoor {
  unsigned int data_id = 0;
  const CardRequests* cards = nullptr;
};

struct ImportOptions {
  std::string format = "auto";  // "csv", "jsonl", or "auto": jsonl when the first non-blank byte is '{'
  bool truncate = false;        // cut card numbers to what the card block holds instead of refusing them
};

struct ImportResult {
  std::vector<WantedCard> cards;      // empty when any error was found
  std::vector<ImportFinding> errors;  // by line; any error refuses the whole file
  std::vector<ImportFinding> warnings;
};

// Reads an import file's text: CSV with a header line naming the columns
// card_id, card_number, end_date, doors (in any order; doors are data ids
// separated by ';', or "all" for every door of `doors` with card lists), or
// JSON lines, one object a line with the same keys (doors a JSON array of
// data ids or "all"). Blank lines are skipped. Every card is checked by its
// doors' CardRequests; an unknown door, a door without card lists or one
// card twice for one door is an error of the line that names it (the second
// one). Findings name their line and field.
ImportResult ReadImport(const std::string& text, const std::vector<ImportDoor>& doors, const ImportOptions& options);

}  // namespace qelhost
