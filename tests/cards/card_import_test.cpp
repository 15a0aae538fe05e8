// Import files as operators write them: each fault named by line and field,
// and a refused file gives no cards at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cards/card_import.h"
#include "device_types/door/door_card_requests.h"

namespace {

using qelhost::ImportFinding;
using qelhost::ImportOptions;
using qelhost::ImportResult;

// Doors 17 and 18 keep card lists; 20 is of a type that has none.
const std::vector<qelhost::ImportDoor>& Doors() {
  // The list is built on the first call and kept until the program ends, so the reference handed
  // out stays valid for every caller. The null pointer is what marks door 20 as a device without a
  // card list. A file naming 20 is therefore told that it keeps no card list, while 99, which is
  // not in the vector, is reported as no device of this unit.
  static const std::vector<qelhost::ImportDoor> doors = {
      {17, &qelhost::DoorCardRequests()}, {18, &qelhost::DoorCardRequests()}, {20, nullptr}};
  return doors;
}

// The defaults suit most tests: the reader picks the format itself, and a card number that is too
// long is an error. Passing true for truncate turns that error into a warning and a cut number.
ImportResult Import(const std::string& text, const std::string& format = "auto", bool truncate = false) {
  ImportOptions options;
  options.format = format;
  options.truncate = truncate;
  return qelhost::ReadImport(text, Doors(), options);
}

const std::string kHeader = "card_id,card_number,end_date,doors\n";

// Writes one line for each finding in the order of the vector, so comparing the whole text also
// checks the number and order of findings. No findings give an empty string. The warning flag is
// not part of the text, so tests that care about it check it themselves.
std::string Findings(const std::vector<ImportFinding>& findings) {
  std::string text;
  for (const ImportFinding& f : findings)
    text += "line " + std::to_string(f.line) + ", " + f.field + ": " + f.message + "\n";
  return text;
}

// "id number end_date doors@line" for each card, to compare at a glance.
std::string Cards(const ImportResult& result) {
  std::string text;
  for (const qelhost::WantedCard& c : result.cards) {
    text += std::to_string(c.card.id) + " " + c.card.number + " " + c.card.end_date + " ";
    // The separator goes before each id except the first: doors 17 and 18 give "17;18", and a
    // single door gives no semicolon.
    for (std::size_t i = 0; i < c.data_ids.size(); ++i) text += (i ? ";" : "") + std::to_string(c.data_ids[i]);
    text += "@" + std::to_string(c.line) + "\n";
  }
  return text;
}

}  // namespace

TEST(CardImport, ABrokenFileIsRefusedNamingTheLineAndFieldOfItsFault) {
  const struct {
    const char* name;
    std::string text;
    std::size_t line;
    // Empty where the fault belongs to the whole line or file and not to one column, as with a
    // wrong number of fields.
    const char* field;
    const char* message;  // a part of it: what is wrong and what is allowed
  } cases[] = {
      {"card id not a number", kHeader + "12a,0012,2025-06-30,17\n", 2, "card_id",
       "\"12a\" is not an integer; write the card id as a whole number"},
      {"card id above 32 bits", kHeader + "2147483648,0012,2025-06-30,17\n", 2, "card_id",
       "2147483648 is outside the card ids the controller takes; write 0..2147483647"},
      {"negative card id", kHeader + "-4,0012,2025-06-30,17\n", 2, "card_id", "write 0..2147483647"},
      {"card id beyond any integer", kHeader + "99999999999999999999,0012,2025-06-30,17\n", 2, "card_id",
       "far outside"},
      {"card number too long", kHeader + "1,123456789012,2025-06-30,17\n", 2, "card_number",
       "\"123456789012\" is 12 bytes; the card block holds 11 at most"},
      {"no such day", kHeader + "1,0012,2025-02-30,17\n", 2, "end_date", "2025-02-30 is not a date; write YYYY-MM-DD"},
      {"year the block cannot hold", kHeader + "1,0012,2128-01-01,17\n", 2, "end_date",
       "outside 2000-01-01..2127-12-31"},
      {"unknown door", kHeader + "1,0012,2025-06-30,17;99\n", 2, "doors",
       "door 99 is not a device of this unit; the doors with card lists are 17, 18"},
      {"door without card lists", kHeader + "1,0012,2025-06-30,20\n", 2, "doors", "door 20 keeps no card list"},
      {"door not a number", kHeader + "1,0012,2025-06-30,door17\n", 2, "doors", "\"door17\" is not a data id"},
      {"no doors", kHeader + "1,0012,2025-06-30,\n", 2, "doors", "no doors; write data ids separated by ';', or all"},
      {"one door twice in a line", kHeader + "1,0012,2025-06-30,17;17\n", 2, "doors", "door 17 is named twice"},
      {"one card twice for a door", kHeader + "1,0012,2025-06-30,17\n2,0013,2025-06-30,18\n1,0014,2026-01-01,18;17\n",
       4, "doors", "card 1 is already listed for door 17 on line 2"},
      {"column missing", "card_id,card_number,doors\n1,0012,17\n", 1, "end_date",
       "the header lacks the column end_date"},
      {"unknown column", "card_id,card_number,end_date,doors,name\n", 1, "", "unknown column \"name\""},
      {"column twice", "card_id,card_number,end_date,doors,doors\n", 1, "doors", "names the column doors twice"},
      {"field missing", kHeader + "1,0012,2025-06-30,17\n2,0013,2025-06-30\n", 3, "",
       "3 fields where the header names 4"},
      {"field too many", kHeader + "2,0013,2025-06-30,17,x\n", 2, "", "5 fields where the header names 4"},
      {"quote never closed", kHeader + "1,\"0012,2025-06-30,17\n", 2, "card_number", "never closed"},
      {"quote inside a plain value", kHeader + "1,00\"12,2025-06-30,17\n", 2, "card_number",
       "a double quote inside an unquoted value"},
      {"text after a closing quote", kHeader + "1,\"0012\"x,2025-06-30,17\n", 2, "card_number",
       "text after the closing quote"},
      {"empty file", "\n\n", 1, "", "the file is empty"},
      // Lines are counted as the file has them: blank ones, CRLF, and the line
      // end inside a quoted field.
      {"counted lines", "\r\n" + kHeader + "1,\"00\n12\",2025-06-30,17\r\n\r\n2,0013,2025-13-01,17\r\n", 6, "end_date",
       "2025-13-01 is not a date"},
      {"JSON not parsed", "{\"card_id\":1,\n", 1, "", "not JSON"},
      {"JSON line not an object",
       "{\"card_id\":1,\"card_number\":\"1\",\"end_date\":\"2025-06-30\",\"doors\":[17]}\n"
       "[1,2]\n",
       2, "", "not a JSON object"},
      {"JSON key missing", "{\"card_id\":1,\"card_number\":\"1\",\"end_date\":\"2025-06-30\"}\n", 1, "doors",
       "missing"},
      {"JSON key unknown",
       "{\"card_id\":1,\"card_number\":\"1\",\"end-date\":\"2025-06-30\",\"end_date\":\"2025-06-30\","
       "\"doors\":[17]}\n",
       1, "", "unknown key \"end-date\""},
      {"JSON key twice",
       "{\"card_id\":1,\"card_id\":2,\"card_number\":\"1\",\"end_date\":\"2025-06-30\",\"doors\":[17]}\n", 1, "",
       "not JSON"},
      {"JSON card number as a number",
       "{\"card_id\":1,\"card_number\":12,\"end_date\":\"2025-06-30\",\"doors\":[17]}\n", 1, "card_number",
       "12 is not a JSON string"},
      {"JSON card id a fraction",
       "{\"card_id\":1.5,\"card_number\":\"1\",\"end_date\":\"2025-06-30\",\"doors\":[17]}\n", 1, "card_id",
       "1.5 is not an integer"},
      {"JSON doors neither a list nor all",
       "{\"card_id\":1,\"card_number\":\"1\",\"end_date\":\"2025-06-30\","
       "\"doors\":\"some\"}\n",
       1, "doors", "\"some\" names no doors"},
      {"JSON door not a number",
       "{\"card_id\":1,\"card_number\":\"1\",\"end_date\":\"2025-06-30\",\"doors\":[\"17\"]}\n", 1, "doors",
       "\"17\" is not a data id"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure inside the loop, since the assertions are the same lines
    // for every case.
    SCOPED_TRACE(c.name);
    const ImportResult result = Import(c.text);
    EXPECT_TRUE(result.cards.empty()) << "a refused file changes nothing";
    // As an ASSERT this leaves the whole test, so the cases after a failing one are not run.
    ASSERT_FALSE(result.errors.empty());
    bool named = false;
    for (const ImportFinding& e : result.errors) {
      EXPECT_FALSE(e.warning);
      // Line, field and message part must all match in the same finding. One such finding is
      // enough, so a case still passes if the reader reports further faults beside the expected
      // one.
      named = named || (e.line == c.line && e.field == c.field && e.message.find(c.message) != std::string::npos);
    }
    EXPECT_TRUE(named) << Findings(result.errors);
  }
}

TEST(CardImport, EveryFaultOfAFileIsNamedInLineOrder) {
  const ImportResult result = Import(kHeader +
                                     "1,0012,2025-06-30,17\n"
                                     "x,123456789012,2025-02-30,99\n"
                                     "2,0013,2025-06-30\n"
                                     "1,0012,2025-06-30,17\n");
  EXPECT_EQ(Findings(result.errors),
            "line 3, card_id: \"x\" is not an integer; write the card id as a whole number\n"
            "line 3, doors: door 99 is not a device of this unit; the doors with card lists are 17, 18\n"
            "line 3, card_number: \"123456789012\" is 12 bytes; the card block holds 11 at most (truncating cuts it)\n"
            "line 3, end_date: 2025-02-30 is not a date; write YYYY-MM-DD\n"
            "line 4, : 3 fields where the header names 4\n"
            "line 5, doors: card 1 is already listed for door 17 on line 2\n");
}

TEST(CardImport, GoodFilesInTheirForms) {
  const struct {
    const char* name;
    std::string text;
    std::string format;
    const char* cards;
  } cases[] = {
      {"columns in another order, quoted fields",
       "doors,end_date,card_number,card_id\n17;18,2025/6/30,\"00,1\"\"2\",1234567\n\"18\",\"2025-Jun-30\",  0013  "
       ",42\n",
       "auto", "1234567 00,1\"2 2025-06-30 17;18@2\n42 0013 2025-06-30 18@3\n"},
      {"all: every door with card lists", kHeader + "7,0012,2030-12-31,all\n", "auto", "7 0012 2030-12-31 17;18@2\n"},
      {"byte order mark, CRLF, blank lines",
       "\xEF\xBB\xBF" + std::string("card_id,card_number,end_date,doors\r\n\r\n5,0012,2025-06-30,17\r\n  \r\n"), "auto",
       "5 0012 2025-06-30 17@3\n"},
      {"a card at two doors on two lines", kHeader + "5,0012,2025-06-30,17\n5,0099,2026-01-01,18\n", "csv",
       "5 0012 2025-06-30 17@2\n5 0099 2026-01-01 18@3\n"},
      {"a header only: no cards", kHeader, "auto", ""},
      {"JSON lines",
       "\xEF\xBB\xBF\n{\"card_id\":1234567,\"card_number\":\"0012345678\",\"end_date\":\"2025-06-30\",\"doors\":[17,18]"
       "}"
       "\r\n\n{\"doors\":\"all\",\"end_date\":\"2025.6.1\",\"card_number\":\"\",\"card_id\":0}\n",
       "auto", "1234567 0012345678 2025-06-30 17;18@2\n0  2025-06-01 17;18@4\n"},
      {"JSON lines asked for by name",
       "{\"card_id\":3,\"card_number\":\"3\",\"end_date\":\"2025-06-30\",\"doors\":[18]}", "jsonl",
       "3 3 2025-06-30 18@1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportResult result = Import(c.text, c.format);
    // Comparing texts rather than testing for emptiness makes a failure print the findings
    // themselves.
    EXPECT_EQ(Findings(result.errors), "");
    EXPECT_EQ(Findings(result.warnings), "");
    EXPECT_EQ(Cards(result), c.cards);
  }
}

TEST(CardImport, WarningsLetTheCardThrough) {
  const ImportResult result =
      Import(kHeader + "16777216,0012,2025-06-30,17\n1,123456789012,2025-06-30,17;18\n", "csv", true);
  EXPECT_EQ(Findings(result.errors), "");
  EXPECT_EQ(Findings(result.warnings),
            "line 2, card_id: 16777216 is above 16777215: a swipe record carries 24 bits, so this card's swipes show "
            "card 0\n"
            "line 3, card_number: \"123456789012\" is 12 bytes; cut to \"12345678901\"\n");
  // Findings() does not show the flag, so it is checked here.
  for (const ImportFinding& w : result.warnings) EXPECT_TRUE(w.warning);
  // The card number is cut to its first 11 bytes, while the large id is kept as written.
  EXPECT_EQ(Cards(result), "16777216 0012 2025-06-30 17@2\n1 12345678901 2025-06-30 17;18@3\n");
}

TEST(CardImport, TheFormatIsOneItKnows) {
  // The text is a valid header, so the format name is the one thing that can be refused.
  const ImportResult result = Import(kHeader, "xml");
  EXPECT_EQ(Findings(result.errors), "line 0, : unknown format \"xml\"; write auto, csv or jsonl\n");
  // CSV asked for, JSON given: the first line is no header.
  EXPECT_FALSE(Import("{\"card_id\":1}\n", "csv").errors.empty());
}
