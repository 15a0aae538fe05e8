// The key-table reader: the messages it gives, and the changes and key paths
// it derives from a table, for nested objects and lists alike.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "host/config_keys.h"

namespace {

using config_keys::Change;
using config_keys::KeyTable;
using config_keys::OnReload;

struct Inner {
  // Set when the key is present, even as an empty object. Without it, a left-out inner and
  // {"inner": {}} would read the same, as level is 3 in both.
  bool given = false;
  int level = 3;
};
struct Item {
  std::string name;
  // Receives the path the entry was read from, such as top.items[1]; it is not a key of its own.
  std::string where;
};
struct Outer {
  std::string mode = "a";
  Inner inner;
  std::vector<Item> items;
  std::optional<Inner> extra;
};

// One table serves both inner and extra, so it holds no full path: the same level key is reported
// as top.inner.level or top.extra.level depending on the object around it. The range includes both
// ends, so 9 passes and 10 is refused.
const KeyTable<Inner>& InnerKeys() {
  static const KeyTable<Inner> table({
      config_keys::Field("level", &Inner::level, OnReload::kRestartsPort, config_keys::AsInteger<int>(0, 9)),
  });
  return table;
}
const KeyTable<Item>& ItemKeys() {
  static const KeyTable<Item> table(
      {config_keys::Field("name", &Item::name, OnReload::kRestartsPort, config_keys::AsText(), /*required=*/true)}, {},
      &Item::where);
  return table;
}
// The entries carry different reload rules on purpose: the tests below tell a live key from a
// refused one by them. The order matters too, as changes and listed keys are checked by position.
const KeyTable<Outer>& OuterKeys() {
  static const KeyTable<Outer> table({
      config_keys::Field("mode", &Outer::mode, OnReload::kLive,
                         config_keys::AsChoice<std::string>({{"a", "a"}, {"b", "b"}, {"c", "c"}})),
      config_keys::Object("inner", &Outer::inner, InnerKeys(), OnReload::kRestartsPort, &Inner::given),
      config_keys::List("items", &Outer::items, ItemKeys(), OnReload::kRestartsPort, "expected a list of items",
                        /*non_empty=*/false),
      config_keys::OptionalObject("extra", &Outer::extra, InnerKeys(), OnReload::kRefused),
  });
  return table;
}

Outer Read(const std::string& text) {
  Json::Value j;
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value. A KeyError from ReadObject passes through to the caller.
  EXPECT_TRUE(Json::Reader().parse(text, j)) << text;
  return OuterKeys().ReadObject(j, "top");
}

std::vector<std::string> ChangedKeys(const std::string& a, const std::string& b) {
  std::vector<std::string> keys;
  // Both texts are read into objects first, so the comparison is between values with defaults
  // filled in, not between the texts.
  for (const Change& change : OuterKeys().Changes(Read(a), Read(b), "top")) keys.push_back(change.key);
  return keys;
}

TEST(ConfigKeys, FaultsAreNamedByTheirKeyPath) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"mood": 1})", "top.mood: unknown key"},
      {R"({"mode": "d"})", R"(top.mode: expected "a", "b" or "c")"},
      {R"({"mode": 1})", R"(top.mode: expected "a", "b" or "c")"},
      {R"({"inner": []})", "top.inner: expected an object"},
      {R"({"inner": {"level": 10}})", "top.inner.level: expected an integer from 0 to 9"},
      {R"({"inner": {"depth": 1}})", "top.inner.depth: unknown key"},
      {R"({"items": {}})", "top.items: expected a list of items"},
      {R"({"items": [{"name": "x"}, 3]})", "top.items[1]: expected an object"},
      {R"({"items": [{}]})", "top.items[0].name: expected a non-empty text"},
      {R"({"extra": {"level": "high"}})", "top.extra.level: expected an integer from 0 to 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Read(c.text);
      // Reached only when the text was read without a KeyError. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const config_keys::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An empty inner counts as given but keeps its default level, while a left-out extra stays
  // without a value.
  const Outer read = Read(R"({"inner": {}, "items": [{"name": "x"}, {"name": "y"}]})");
  EXPECT_TRUE(read.inner.given);
  EXPECT_EQ(read.inner.level, 3);
  EXPECT_EQ(read.items[1].where, "top.items[1]");
  EXPECT_FALSE(read.extra.has_value());
}

// A nested object or a list entry reports the key inside it; an object
// given or left out, or a list that grew, is a change of the key itself.
TEST(ConfigKeys, ChangesAreNamedByTheDeepestKeyThatChanged) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(ChangedKeys("{}", "{}"), Keys{});
  EXPECT_EQ(ChangedKeys(R"({"mode": "a"})", "{}"), Keys{}) << "the default, spelt out";
  EXPECT_EQ(ChangedKeys("{}", R"({"mode": "b"})"), Keys{"top.mode"});
  // The first text leaves level at its default of 3, so the change is from 3 to 4.
  EXPECT_EQ(ChangedKeys(R"({"inner": {}})", R"({"inner": {"level": 4}})"), Keys{"top.inner.level"});
  EXPECT_EQ(ChangedKeys("{}", R"({"inner": {}})"), Keys{"top.inner"});
  // Lists of equal length are compared entry by entry, and the index in the path counts from zero:
  // the second name changed, hence items[1].
  EXPECT_EQ(ChangedKeys(R"({"items": [{"name": "x"}, {"name": "y"}]})", R"({"items": [{"name": "x"}, {"name": "z"}]})"),
            Keys{"top.items[1].name"});
  EXPECT_EQ(ChangedKeys(R"({"items": [{"name": "x"}]})", R"({"items": [{"name": "x"}, {"name": "y"}]})"),
            Keys{"top.items"});
  EXPECT_EQ(ChangedKeys("{}", R"({"extra": {}})"), Keys{"top.extra"});
  EXPECT_EQ(ChangedKeys(R"({"extra": {}})", R"({"extra": {"level": 1}})"), Keys{"top.extra.level"});

  // Here mode goes from its default "a" to "c" and extra disappears. They arrive in table order,
  // mode first, each with the reload rule of its own entry.
  const std::vector<Change> changes = OuterKeys().Changes(Read(R"({"extra": {}})"), Read(R"({"mode": "c"})"));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].on_reload, OnReload::kLive);
  EXPECT_EQ(changes[1].on_reload, OnReload::kRefused);
}

TEST(ConfigKeys, EveryKeyIsListedWithItsPathAndRule) {
  std::vector<config_keys::KeyInfo> keys;
  // Listing works from the tables without any configuration, so list entries show as items[] with
  // no index. An empty prefix gives paths without a leading dot.
  OuterKeys().List("", keys);
  std::vector<std::string> paths;
  for (const auto& key : keys) paths.push_back(key.key);
  EXPECT_THAT(paths,
              ::testing::ElementsAre("mode", "inner", "inner.level", "items", "items[].name", "extra", "extra.level"));
  EXPECT_EQ(keys[0].on_reload, OnReload::kLive);
  // Index 5 is extra itself: an object is listed just before the keys inside it.
  EXPECT_EQ(keys[5].on_reload, OnReload::kRefused);
  // A single choice has no "or" and two have no comma; three read as "a", "b" or "c", as in the
  // mode fault above.
  EXPECT_EQ(config_keys::ChoiceList({"wal"}), "\"wal\"");
  EXPECT_EQ(config_keys::ChoiceList({"wal", "delete"}), "\"wal\" or \"delete\"");
}

}  // namespace
