// The bytes a signature covers: a signer elsewhere must reach the same ones
// from the rules alone, so each rule is pinned by a known answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "remote/canonical_json.h"

namespace {

// Strict mode accepts only an object or an array at the root, which is why the cases wrap single
// values in brackets. A parse error is recorded as a failure, but the function still returns, so
// the caller goes on with whatever value it has.
Json::Value FromText(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string problem;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &problem)) << text << ": " << problem;
  return value;
}

struct CanonicalCase {
  const char* name;
  std::string json;
  std::string canonical;
};

TEST(CanonicalJson, KnownAnswers) {
  const std::vector<CanonicalCase> cases = {
      {"spacing goes", " { \"a\" : [ 1 , 2 ] ,\n \"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {"members by name", R"({"op":1,"args":2,"v":3,"id":4,"client":5})",
       R"({"args":2,"client":5,"id":4,"op":1,"v":3})"},
      {"members by bytes, upper case first", R"({"b":1,"B":2,"a":3,"_":4})", R"({"B":2,"_":4,"a":3,"b":1})"},
      {"a prefix before its extensions", R"({"ab":1,"a":2,"a b":3})", R"({"a":2,"a b":3,"ab":1})"},
      {"UTF-8 names after ASCII, by bytes", R"({"\u00e9":1,"z":2,"\u0100":3})",
       "{\"z\":2,\"\xc3\xa9\":1,\"\xc4\x80\":3}"},
      {"nested objects sorted too", R"({"x":[{"b":1,"a":2}]})", R"({"x":[{"a":2,"b":1}]})"},
      {"quote and backslash escaped", R"(["a\"b\\c"])", R"(["a\"b\\c"])"},
      {"the short control escapes", R"(["\b\f\n\r\t"])", R"(["\b\f\n\r\t"])"},
      {"other controls as lower-case \\u00xx", R"(["\u0001\u001F\u0000"])", R"(["\u0001\u001f\u0000"])"},
      {"slash and DEL as themselves", R"(["\/\u007f"])", "[\"/\x7f\"]"},
      {"escaped non-ASCII as its UTF-8 bytes", R"(["\u00e9\u20ac\ud83d\ude00"])",
       "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {"raw UTF-8 kept", "[\"\xe2\x82\xac\"]", "[\"\xe2\x82\xac\"]"},
      {"integers", "[0, -0, 17, -17, 9223372036854775807, -9223372036854775808, 18446744073709551615]",
       "[0,0,17,-17,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"empty ones", R"({"a":[],"b":{},"c":""})", R"({"a":[],"b":{},"c":""})"},
  };
  for (const CanonicalCase& c : cases) EXPECT_EQ(remote::CanonicalJson(FromText(c.json)), c.canonical) << c.name;
}

// These values never pass through the reader, and the last two are bare roots that strict parsing
// would refuse.
TEST(CanonicalJson, BuiltValuesAsParsedOnes) {
  Json::Value value(Json::objectValue);
  value["z"] = Json::UInt64(5);
  value["a"] = Json::Int64(-5);
  // The explicit length keeps the NUL inside the string; built from the pointer alone it would end
  // after "n".
  value["m"] = std::string("n\0ul", 4);
  EXPECT_EQ(remote::CanonicalJson(value), "{\"a\":-5,\"m\":\"n\\u0000ul\",\"z\":5}");
  EXPECT_EQ(remote::CanonicalJson(Json::Value()), "null");
  EXPECT_EQ(remote::CanonicalJson(Json::Value("x")), "\"x\"");
}

// Refusal is by an exception, also from deep inside a value. The accepted texts at the end sit
// right at the limits: U+007F, U+0080, U+FFFF, U+10000 and U+10FFFF.
TEST(CanonicalJson, WhatHasNoCanonicalFormIsRefused) {
  // 1.0 and 1e3 are whole numbers, but the reader stores them as doubles and they are refused like
  // 0.5. The two long integers lie one beyond the 64-bit ranges, 2^64 and -2^63 - 1, and become
  // doubles as well.
  const std::vector<std::string> numbers = {
      "[0.5]", "[1.0]", "[1e3]", "[18446744073709551616]", "[-9223372036854775809]", R"({"a":{"b":[2.5]}})"};
  for (const std::string& json : numbers)
    EXPECT_THROW(remote::CanonicalJson(FromText(json)), remote::CanonicalFormError) << json;
  // Bytes that are not UTF-8, in a value and in a name: a lone continuation,
  // a cut sequence, an over-long form, a surrogate, beyond U+10FFFF.
  const std::vector<std::string> texts = {"\x80",         "\xc3",         "a\xe2\x82",        "\xc0\xaf",
                                          "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
  // Worked out, \xc0\xaf and \xe0\x80\xaf are both long spellings of "/" (0x2F), \xed\xa0\x80 is
  // U+D800, and \xf4\x90\x80\x80 is U+110000.
  for (const std::string& text : texts) {
    EXPECT_THROW(remote::CanonicalJson(Json::Value(text)), remote::CanonicalFormError);
    Json::Value object(Json::objectValue);
    object[text] = 1;
    EXPECT_THROW(remote::CanonicalJson(object), remote::CanonicalFormError);
  }
  // The edges that are UTF-8.
  for (const std::string text : {"\x7f", "\xc2\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"})
    EXPECT_EQ(remote::CanonicalJson(Json::Value(text)), "\"" + text + "\"");
}

}  // namespace
