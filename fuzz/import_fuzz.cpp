// Arbitrary bytes as a card import file, read as CSV, as JSON lines and as
// the first byte chooses. Whatever the file holds: no crash; a refused file
// gives no cards; every finding names a line of the file; and a card the
// import lets through is one its door takes as it stands: checked again it
// is neither refused nor changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cards/card_import.h"
#include "device_types/door/door_card_requests.h"

namespace {

void Expect(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<qelhost::ImportDoor> doors = {
      {17, &qelhost::DoorCardRequests()}, {18, &qelhost::DoorCardRequests()}, {20, nullptr}};
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (const char* format : {"auto", "csv", "jsonl"}) {
    for (bool truncate : {false, true}) {
      qelhost::ImportOptions options;
      options.format = format;
      options.truncate = truncate;
      const qelhost::ImportResult result = qelhost::ReadImport(text, doors, options);
      Expect(result.errors.empty() || result.cards.empty());
      for (const auto* findings : {&result.errors, &result.warnings}) {
        for (const qelhost::ImportFinding& f : *findings) Expect(f.line >= 1 && f.line <= lines && !f.message.empty());
      }
      for (const qelhost::WantedCard& card : result.cards) {
        Expect(!card.data_ids.empty());
        qelhost::CardEntry again = card.card;
        for (const qelhost::CardFinding& f : qelhost::DoorCardRequests().Check(again, false)) Expect(f.warning);
        Expect(again.number == card.card.number && again.end_date == card.card.end_date);
      }
    }
  }
  return 0;
}
