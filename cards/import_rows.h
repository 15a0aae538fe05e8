#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cards/card_import.h"

namespace qelhost {

// One card of an import file as written, before its values are read: what
// the CSV and the JSON lines readers agree on.
struct ImportRow {
  std::size_t line = 0;
  std::string card_id;
  std::string card_number;
  std::string end_date;
  bool all_doors = false;
  std::vector<std::string> doors;  // data ids as written, when not all_doors
};

// The columns (CSV) and keys (JSON lines) of an import file.
inline constexpr const char* kImportFields[] = {"card_id", "card_number", "end_date", "doors"};
// The word that names every door with card lists.
inline constexpr char kAllDoors[] = "all";
// Between the data ids of the doors column.
inline constexpr char kDoorSeparator = ';';

// Read the rows of `text` (its byte order mark already dropped), adding what
// is wrong with its shape to `errors`; a row whose shape is wrong is left
// out.
std::vector<ImportRow> ReadCsvRows(const std::string& text, std::vector<ImportFinding>& errors);
std::vector<ImportRow> ReadJsonRows(const std::string& text, std::vector<ImportFinding>& errors);

}  // namespace qelhost
