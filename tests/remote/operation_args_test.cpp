// Each operation's arguments, read before any door is touched: what passes,
// with what it means, and each refusal naming its place.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "remote/operation_args.h"

namespace {

using remote::OperationArgs;
using remote::ReadOperationArgs;
using remote::Refusal;

constexpr int kMostWait = 300;

Json::Value ArgsOf(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string problem;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &problem)) << text << problem;
  return value;
}

// "doors 17,18" or "doors all" or "doors -".
std::string DoorsText(const remote::DoorSelection& doors) {
  if (doors.all) return "all";
  std::string text;
  for (unsigned int door : doors.doors) text += (text.empty() ? "" : ",") + std::to_string(door);
  return text.empty() ? "-" : text;
}

// The arguments read, at a glance.
std::string Summary(const OperationArgs& args) {
  std::string text = args.op + " doors " + DoorsText(args.doors) + " wait " + std::to_string(args.wait_s);
  for (const remote::CardPut& card : args.put)
    text += "; put " + std::to_string(card.card_id) + " " + card.card_number + " " + card.end_date + " at " +
            DoorsText(card.doors);
  for (const remote::CardDelete& card : args.deleted)
    text += "; delete " + std::to_string(card.card_id) + " at " + DoorsText(card.doors);
  return text + "; named " + DoorsText(remote::NamedDoors(args));
}

struct GoodArgs {
  const char* op;
  const char* args;
  const char* read;
};

TEST(OperationArgs, GoodArgumentsAndWhatTheyMean) {
  const std::vector<GoodArgs> cases = {
      {"door.open", R"({"doors":[18,17]})", "door.open doors 17,18 wait 120; named 17,18"},
      {"door.open", R"({"doors":[4294967295]})", "door.open doors 4294967295 wait 120; named 4294967295"},
      {"cards.put",
       R"({"cards":[{"card_id":1,"card_number":"0012345","end_date":"2027-12-31","doors":[17]},
                    {"card_id":2,"card_number":"7","end_date":"2027-01-01"}],"wait_s":0})",
       "cards.put doors - wait 0; put 1 0012345 2027-12-31 at 17; put 2 7 2027-01-01 at all; named all"},
      {"cards.put", R"({"cards":[{"card_id":9223372036854775807,"card_number":"1","end_date":"x","doors":"all"}]})",
       "cards.put doors - wait 120; put 9223372036854775807 1 x at all; named all"},
      {"cards.delete", R"({"cards":[{"card_id":5,"doors":[18]},{"card_id":6,"doors":[17,18]}],"wait_s":300})",
       "cards.delete doors - wait 300; delete 5 at 18; delete 6 at 17,18; named 17,18"},
      {"cards.sync", R"({})", "cards.sync doors all wait 120; named all"},
      {"cards.sync", R"({"doors":[17],"wait_s":30})", "cards.sync doors 17 wait 30; named 17"},
      {"cards.status", R"({"doors":"all"})", "cards.status doors all wait 120; named all"},
      {"cards.status", R"({})", "cards.status doors all wait 120; named all"},
      {"status", R"({})", "status doors - wait 120; named -"},
  };
  for (const GoodArgs& c : cases) {
    const auto read = ReadOperationArgs(c.op, ArgsOf(c.args), kMostWait);
    ASSERT_TRUE(std::holds_alternative<OperationArgs>(read))
        << c.op << " " << c.args << ": " << std::get<Refusal>(read).text;
    EXPECT_EQ(Summary(std::get<OperationArgs>(read)), c.read) << c.args;
  }
}

TEST(OperationArgs, DefaultWaitIsWithinTheConfiguredMost) {
  const auto read = ReadOperationArgs("cards.sync", ArgsOf("{}"), 60);
  ASSERT_TRUE(std::holds_alternative<OperationArgs>(read));
  EXPECT_EQ(std::get<OperationArgs>(read).wait_s, 60);
}

struct BadArgs {
  const char* op;
  std::string args;
  const char* text;  // the start of the refusal's text
};

TEST(OperationArgs, BadArgumentsNameTheirPlace) {
  const std::string put = R"("card_number":"1","end_date":"2027-12-31")";
  std::string many = R"({"cards":[)";
  for (std::size_t i = 1; i <= remote::kMaxCardsPerRequest + 1; ++i)
    many += (i > 1 ? "," : "") + std::string(R"({"card_id":)") + std::to_string(i) + "}";
  many += "]}";
  const std::vector<BadArgs> cases = {
      {"door.open", R"({})", "args.doors: missing"},
      {"door.open", R"({"doors":"all"})", "args.doors: expected a list of data ids such as [17, 18]"},
      {"door.open", R"({"doors":[]})", "args.doors: expected a list"},
      {"door.open", R"({"doors":17})", "args.doors: expected a list"},
      {"door.open", R"({"doors":[17,"18"]})", "args.doors[1]: \"18\" is not a data id"},
      {"door.open", R"({"doors":[0]})", "args.doors[0]: 0 is not a data id"},
      {"door.open", R"({"doors":[-1]})", "args.doors[0]: -1 is not a data id"},
      {"door.open", R"({"doors":[4294967296]})", "args.doors[0]: 4294967296 is not a data id"},
      {"door.open", R"({"doors":[17.0]})", "args.doors[0]: "},
      {"door.open", R"({"doors":[17,18,17]})", "args.doors[2]: door 17 is named twice"},
      {"door.open", R"({"doors":[17],"wait_s":5})", "args.wait_s: not expected here; expected doors"},
      {"status", R"({"doors":[17]})", "args.doors: not expected here; this takes no arguments"},
      {"cards.put", R"({})", "args.cards: missing"},
      {"cards.put", R"({"cards":[]})", "args.cards: expected a list of one or more"},
      {"cards.put", R"({"cards":{"card_id":1}})", "args.cards: expected a list"},
      {"cards.put", R"({"cards":[5]})", "args.cards[0]: expected a card object"},
      {"cards.put", R"({"cards":[{)" + put + "}]}", "args.cards[0].card_id: missing"},
      {"cards.put", R"({"cards":[{"card_id":0,)" + put + "}]}", "args.cards[0].card_id: 0 is not a card id"},
      {"cards.put", R"({"cards":[{"card_id":"1",)" + put + "}]}", "args.cards[0].card_id: \"1\" is not a card id"},
      {"cards.put", R"({"cards":[{"card_id":18446744073709551615,)" + put + "}]}",
       "args.cards[0].card_id: 18446744073709551615 is not a card id"},
      {"cards.put", R"({"cards":[{"card_id":1,)" + put + R"(},{"card_id":1,)" + put + "}]}",
       "args.cards[1].card_id: card 1 is named twice"},
      {"cards.put", R"({"cards":[{"card_id":1,"end_date":"2027-12-31"}]})", "args.cards[0].card_number: missing"},
      {"cards.put", R"({"cards":[{"card_id":1,"card_number":1234,"end_date":"2027-12-31"}]})",
       "args.cards[0].card_number: expected a string"},
      {"cards.put", R"({"cards":[{"card_id":1,"card_number":"1"}]})", "args.cards[0].end_date: missing"},
      {"cards.put", R"({"cards":[{"card_id":1,)" + put + R"(,"doors":[]}]})", "args.cards[0].doors: expected a list"},
      {"cards.put", R"({"cards":[{"card_id":1,)" + put + R"(,"doors":[17,17]}]})",
       "args.cards[0].doors[1]: door 17 is named twice"},
      {"cards.put", R"({"cards":[{"card_id":1,)" + put + R"(,"pin":"1"}]})", "args.cards[0].pin: not expected here"},
      {"cards.put", many, "args.cards: 10001 cards; a request takes at most 10000"},
      {"cards.delete", R"({"cards":[{"card_id":1,"card_number":"1"}]})",
       "args.cards[0].card_number: not expected here"},
      {"cards.delete", R"({"cards":[{"card_id":1}],"wait_s":301})",
       "args.wait_s: 301 is out of range; expected an integer from 0 to 300"},
      {"cards.delete", R"({"cards":[{"card_id":1}],"wait_s":-1})", "args.wait_s: -1 is out of range"},
      {"cards.delete", R"({"cards":[{"card_id":1}],"wait_s":"5"})", "args.wait_s: \"5\" is out of range"},
      {"cards.sync", R"({"doors":"some"})", "args.doors: expected a list of data ids such as [17, 18], or \"all\""},
      {"cards.sync", R"({"door":[17]})", "args.door: not expected here; expected doors, wait_s"},
      {"cards.status", R"({"doors":[17],"wait_s":1})", "args.wait_s: not expected here"},
      {"cards.status", R"([])", "args: expected a JSON object"},
  };
  for (const BadArgs& c : cases) {
    const auto read = ReadOperationArgs(c.op, ArgsOf(c.args), kMostWait);
    ASSERT_TRUE(std::holds_alternative<Refusal>(read)) << c.op << " " << c.args;
    const Refusal& refusal = std::get<Refusal>(read);
    EXPECT_EQ(refusal.reason, "bad_field") << c.args;
    EXPECT_EQ(refusal.text.rfind(c.text, 0), 0u) << c.args.substr(0, 200) << "\n  gave: " << refusal.text;
  }
  const auto unknown = ReadOperationArgs("door.close", ArgsOf("{}"), kMostWait);
  ASSERT_TRUE(std::holds_alternative<Refusal>(unknown));
  EXPECT_EQ(std::get<Refusal>(unknown).reason, "unknown_operation");
}

}  // namespace
