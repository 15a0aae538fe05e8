// The signed messages: what a forger, a replaying broker or a careless
// client can put on the request topic, and what the unit's replies prove.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "remote/canonical_json.h"
#include "remote/ed25519_key.h"
#include "remote/remote_protocol.h"

namespace {

using remote::ParsedRequest;
using remote::ParseRequest;

// This is 65536 bytes. The "too large" row below expects that number in the refusal's text, so a
// new limit here needs that text changed too.
constexpr std::size_t kLimit = 64 * 1024;

// Gives the same valid, unsigned request at each call, so a test can call it again for the
// expected values instead of keeping a copy. issued_at_text is left unset, so the signed time
// comes from issued_at; the test of the fraction sets it.
remote::Request SampleRequest() {
  remote::Request request;
  request.client = "central-1";
  request.id = "7d0c5b2e-1";
  request.site = "north-7";
  request.issued_at = *remote::ParseUtc("2026-12-19T10:15:00Z");
  request.op = "cards.put";
  Json::Value card(Json::objectValue);
  card["card_id"] = 1;
  card["card_number"] = "1234567";
  card["end_date"] = "2027-12-31";
  // One string with what a JSON writer must escape or may spell in two ways: a two-byte UTF-8
  // letter, a quote, a backslash, a newline and the control character 1. If signing and parsing
  // disagreed on one of them, the signature would not verify.
  card["note"] = "caf\xc3\xa9 \"\\\n\x01";
  request.args["cards"].append(card);
  request.args["wait_s"] = 120;
  return request;
}

// The text another JSON library might send: spaced, members unsorted.
std::string Spaced(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // A non-empty indentation makes jsoncpp put each member on a line of its own. An object's text
  // then ends in a newline and "}", the two characters that the "a comment" row below cuts off.
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

// Turns text that ought to be valid into a tree that can be changed and written again. Text that
// does not parse fails the test without stopping it, since gtest's ASSERT macros cannot be used in
// a function that returns a value.
Json::Value Object(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string problem;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &problem)) << problem;
  return value;
}

// Signs once and reads two spellings of the request: the payload as SignRequest wrote it, and the
// same members spaced out. Both must verify, because the signed bytes are rebuilt from the parsed
// request and not taken from the received text.
TEST(RemoteRequest, SignedRequestParsesAndVerifies) {
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  const remote::Request sent = SampleRequest();
  const std::string payload = remote::SignRequest(sent, key);
  for (const std::string& text : {payload, Spaced(Object(payload))}) {
    const ParsedRequest parsed = ParseRequest(text, kLimit);
    // The test has to stop here on a refusal: the next line dereferences the optional, which is
    // then empty.
    ASSERT_TRUE(parsed.request) << parsed.refusal.reason << ": " << parsed.refusal.text;
    const remote::Request& got = *parsed.request;
    EXPECT_EQ(got.client, sent.client);
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.site, sent.site);
    EXPECT_EQ(got.issued_at, sent.issued_at);
    EXPECT_EQ(got.op, sent.op);
    EXPECT_EQ(got.args, sent.args);
    // client and id are also given beside the request, because a refusal has no request to read
    // them from.
    EXPECT_EQ(parsed.client, "central-1");
    EXPECT_EQ(parsed.id, "7d0c5b2e-1");
    EXPECT_TRUE(key.Public().Verify(remote::RequestSignedBytes(got), got.signature));
    // A key made on the spot must not verify the same bytes; without this line, a Verify that
    // accepts everything would pass.
    EXPECT_FALSE(remote::PrivateKey::Generate().Public().Verify(remote::RequestSignedBytes(got), got.signature));
  }
  // rfind with start 0 can match at the front alone, so this is a prefix test. The signed bytes
  // open with a line for the kind and version of the message. The JSON follows with its members in
  // name order: "args" leads, although SampleRequest sets it last.
  EXPECT_EQ(remote::RequestSignedBytes(sent).rfind("qelhost request v1\n{\"args\":{\"cards\":[{", 0), 0u);
}

// A client whose clock library writes milliseconds signs them: the unit
// checks the time as it was sent, and judges it by its whole seconds.
TEST(RemoteRequest, FractionOfIssuedAtIsSignedAsSent) {
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  remote::Request sent = SampleRequest();
  // issued_at stays at the whole second while the text carries .250, so the two differ and the
  // test can tell which one is signed.
  sent.issued_at_text = "2026-12-19T10:15:00.250Z";
  const ParsedRequest parsed = ParseRequest(remote::SignRequest(sent, key), kLimit);
  ASSERT_TRUE(parsed.request) << parsed.refusal.text;
  EXPECT_EQ(parsed.request->issued_at, SampleRequest().issued_at);
  EXPECT_EQ(parsed.request->issued_at_text, "2026-12-19T10:15:00.250Z");
  EXPECT_TRUE(key.Public().Verify(remote::RequestSignedBytes(*parsed.request), parsed.request->signature));
  // Without the text, the signed bytes have to be formed from issued_at, which has no .250, and
  // the sender's signature no longer fits. A parsed request must therefore keep the text it came
  // with.
  remote::Request whole = *parsed.request;
  whole.issued_at_text.clear();
  EXPECT_FALSE(key.Public().Verify(remote::RequestSignedBytes(whole), parsed.request->signature));
}

// True when both steps succeed; the && keeps Verify away from an empty optional. A false result
// does not tell a refusal by ParseRequest from a signature that does not fit, so the tests of
// changed messages accept either.
bool ParsesAndVerifies(const std::string& payload, const remote::PublicKey& key) {
  const ParsedRequest parsed = ParseRequest(payload, kLimit);
  return parsed.request && key.Verify(remote::RequestSignedBytes(*parsed.request), parsed.request->signature);
}

TEST(RemoteRequest, AnyFlippedByteFailsToParseOrToVerify) {
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  const std::string payload = remote::SignRequest(SampleRequest(), key);
  // The unchanged payload has to pass first, or the failures expected in the loop would prove
  // nothing.
  ASSERT_TRUE(ParsesAndVerifies(payload, key.Public()));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    std::string flipped = payload;
    // Flips the lowest bit, which often gives another plausible character. '0' becomes '1', which
    // may still parse and is then left to the signature, while '{' becomes 'z', which is no longer
    // JSON. Member names and the signature's own text are flipped too.
    flipped[i] ^= 0x01;
    EXPECT_FALSE(ParsesAndVerifies(flipped, key.Public())) << "byte " << i << " of " << payload;
  }
}

// Changes one field at a time in the parsed tree and leaves the old sig in place. Unlike many
// flipped bytes, these changes are written out as well-formed JSON.
TEST(RemoteRequest, ChangedFieldsFailToVerify) {
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  const Json::Value signed_request = Object(remote::SignRequest(SampleRequest(), key));
  // The changes reach into args too: a number, a member added to a card and a card repeated. The
  // signature therefore has to cover nested members and the length of a list, not only the
  // top-level fields.
  const std::vector<std::function<void(Json::Value&)>> changes = {
      [](Json::Value& r) { r["client"] = "central-2"; },
      [](Json::Value& r) { r["id"] = "7d0c5b2e-2"; },
      [](Json::Value& r) { r["site"] = "north-8"; },
      [](Json::Value& r) { r["issued_at"] = "2026-12-19T10:15:01Z"; },
      [](Json::Value& r) { r["op"] = "cards.delete"; },
      [](Json::Value& r) { r["args"]["wait_s"] = 0; },
      [](Json::Value& r) { r["args"]["cards"][0]["doors"] = "all"; },
      [](Json::Value& r) { r["args"]["cards"].append(r["args"]["cards"][0]); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change; otherwise the second one would be tried on a request that the
    // first had already spoilt.
    Json::Value changed = signed_request;
    changes[i](changed);
    EXPECT_FALSE(ParsesAndVerifies(Spaced(changed), key.Public())) << "change " << i;
  }
  // The same request, signed as a reply or an audit message by the same key.
  Json::Value request = remote::RequestJson(SampleRequest());
  // Key and JSON are those of a good request, and only the leading domain text differs. Without it
  // in the signed bytes, a signature made for a reply or an audit message would also fit a
  // request.
  for (const char* domain : {remote::kReplyDomain, remote::kAuditDomain}) {
    // RequestJson is called anew because `request` holds a sig after the first round, and that
    // must not be among the bytes signed in the second.
    request["sig"] =
        remote::Base64Encode(key.Sign(domain + remote::CanonicalJson(remote::RequestJson(SampleRequest()))));
    EXPECT_FALSE(ParsesAndVerifies(Spaced(request), key.Public())) << domain;
  }
}

// The key is dropped at once. ParseRequest takes no key, so the refusal tests need a signature of
// the right form, not one that can be checked.
Json::Value GoodRequest() { return Object(remote::SignRequest(SampleRequest(), remote::PrivateKey::Generate())); }

// One row of the refusal table. The reason has to match in full, while the text need only occur
// somewhere in the refusal's text, so a row can leave out the rest of a long message.
struct RefusalCase {
  const char* name;
  // A function and not a string, so that a row's payload is built when its turn comes in the loop.
  std::function<std::string()> payload;
  const char* reason;
  const char* text;  // a part of the refusal's text
};

// For faults that a JSON tree can hold, such as a missing member or a value of the wrong type.
// Faults of the text itself, such as 0120 or a raw tab, do not come out of a JSON writer and go
// through Substituted instead.
std::string Changed(const std::function<void(Json::Value&)>& change) {
  Json::Value request = GoodRequest();
  change(request);
  return Spaced(request);
}

// `text` with the first `from` in it replaced by `to`.
std::string Substituted(std::string text, const std::string& from, const std::string& to) {
  // The rows rely on which match comes first. jsoncpp writes members in name order, so args leads
  // and "120" is first met as wait_s, before the random sig, which could contain the same digits
  // by chance.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If nothing is found, the test has failed already, and the text goes back unchanged so that the
  // other rows still run.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(RemoteRequest, EachRefusalNamesItsField) {
  // The rows that edit text capture this by reference, so it has to outlive the loop below.
  const std::string good = Spaced(GoodRequest());
  // The rows spoil one thing in a good request or give a short text that is bad in itself, so a
  // refusal can be tied to its cause. The oversized row is a good request followed by 65536
  // spaces: JSON allows trailing spaces, so size alone refuses it.
  const std::vector<RefusalCase> cases = {
      {"too large", [&] { return good + std::string(kLimit, ' '); }, "too_large", "bytes; the most is 65536"},
      {"empty", [] { return ""; }, "malformed", "not JSON"},
      {"not JSON", [] { return "{\"v\":1,"; }, "malformed", "not JSON"},
      {"an array", [] { return "[1]"; }, "malformed", "not a JSON object"},
      {"a string", [] { return "\"v\""; }, "malformed", "not JSON"},
      {"two objects", [&] { return good + good; }, "malformed", "not JSON"},
      {"a name twice", [] { return R"({"v":1,"v":1})"; }, "malformed", "not JSON"},
      {"NaN", [] { return R"({"v":NaN})"; }, "malformed", "not JSON"},
      {"a comment", [&] { return good.substr(0, good.size() - 2) + " // x\n}"; }, "malformed", "not JSON: a comment"},
      {"a block comment", [&] { return "/* x */" + good; }, "malformed", "not JSON: a comment"},
      {"a raw control character", [&] { return Substituted(good, "north-7", "north\t7"); }, "malformed",
       "not JSON: a control character inside a string"},
      {"a leading zero", [&] { return Substituted(good, "120", "0120"); }, "malformed",
       "not JSON: the number \"0120\""},
      {"a lone minus", [&] { return Substituted(good, "120", "-"); }, "malformed", "not JSON: the number \"-\""},
      {"a bare point", [&] { return Substituted(good, "120", "120."); }, "malformed", "not JSON: the number \"120.\""},
      {"a bare exponent", [&] { return Substituted(good, "120", "1e"); }, "malformed", "not JSON: the number \"1e\""},
      {"a plus", [&] { return Substituted(good, "120", "+1"); }, "malformed", "not JSON: the number \"+1\""},
      {"an unexpected field", [] { return Changed([](Json::Value& r) { r["extra"] = 1; }); }, "bad_field",
       "unexpected field \"extra\""},
      {"v missing", [] { return Changed([](Json::Value& r) { r.removeMember("v"); }); }, "bad_field", "v: missing"},
      {"v a string", [] { return Changed([](Json::Value& r) { r["v"] = "1"; }); }, "bad_field",
       "v: expected the integer 1"},
      {"v 1.0", [] { return Changed([](Json::Value& r) { r["v"] = 1.0; }); }, "bad_field", "v: expected the integer 1"},
      {"v 2", [] { return Changed([](Json::Value& r) { r["v"] = 2; }); }, "bad_field", "v: version 2 is not known"},
      {"v huge", [] { return Changed([](Json::Value& r) { r["v"] = Json::UInt64(18446744073709551615u); }); },
       "bad_field", "v: version 18446744073709551615"},
      {"client missing", [] { return Changed([](Json::Value& r) { r.removeMember("client"); }); }, "bad_field",
       "client: missing"},
      {"client a number", [] { return Changed([](Json::Value& r) { r["client"] = 7; }); }, "bad_field",
       "client: expected"},
      {"client with a slash", [] { return Changed([](Json::Value& r) { r["client"] = "a/b"; }); }, "bad_field",
       "client: expected"},
      {"id empty", [] { return Changed([](Json::Value& r) { r["id"] = ""; }); }, "bad_field", "id: expected"},
      {"id with a space", [] { return Changed([](Json::Value& r) { r["id"] = "a b"; }); }, "bad_field", "id: expected"},
      {"site empty", [] { return Changed([](Json::Value& r) { r["site"] = ""; }); }, "bad_field", "site: expected"},
      {"site not UTF-8", [&] { return Substituted(good, "north-7", "no\xa2th-7"); }, "bad_field",
       "site: not valid UTF-8"},
      {"site null", [] { return Changed([](Json::Value& r) { r["site"] = Json::Value(); }); }, "bad_field",
       "site: expected"},
      {"issued_at a number", [] { return Changed([](Json::Value& r) { r["issued_at"] = 1766139300; }); }, "bad_field",
       "issued_at: expected a UTC time"},
      {"issued_at with an offset",
       [] { return Changed([](Json::Value& r) { r["issued_at"] = "2026-12-19T11:15:00+01:00"; }); }, "bad_field",
       "issued_at: expected a UTC time"},
      {"op a number", [] { return Changed([](Json::Value& r) { r["op"] = 1; }); }, "bad_field", "op: expected"},
      {"op unknown", [] { return Changed([](Json::Value& r) { r["op"] = "door.close"; }); }, "unknown_operation",
       "op: \"door.close\" is not an operation; they are door.open, cards.put"},
      {"args missing", [] { return Changed([](Json::Value& r) { r.removeMember("args"); }); }, "bad_field",
       "args: missing"},
      {"args a list", [] { return Changed([](Json::Value& r) { r["args"] = Json::Value(Json::arrayValue); }); },
       "bad_field", "args: expected a JSON object"},
      {"args with a fraction", [] { return Changed([](Json::Value& r) { r["args"]["wait_s"] = 0.5; }); }, "bad_field",
       "args: a number with a fraction"},
      {"sig missing", [] { return Changed([](Json::Value& r) { r.removeMember("sig"); }); }, "bad_field",
       "sig: missing"},
      {"sig not base64", [] { return Changed([](Json::Value& r) { r["sig"] = "not base64!"; }); }, "bad_field",
       "sig: expected the base64 of a 64-byte"},
      {"sig of 63 bytes",
       [] { return Changed([](Json::Value& r) { r["sig"] = remote::Base64Encode(std::string(63, 'x')); }); },
       "bad_field", "sig: expected"},
      {"sig a number", [] { return Changed([](Json::Value& r) { r["sig"] = 5; }); }, "bad_field", "sig: expected"},
  };
  for (const RefusalCase& c : cases) {
    const ParsedRequest parsed = ParseRequest(c.payload(), kLimit);
    EXPECT_FALSE(parsed.request) << c.name;
    EXPECT_EQ(parsed.refusal.reason, c.reason) << c.name;
    EXPECT_NE(parsed.refusal.text.find(c.text), std::string::npos) << c.name << ": " << parsed.refusal.text;
  }
}

// A refused request may still get a reply, so client and id are handed back without a request, but
// only where they are valid themselves.
TEST(RemoteRequest, RefusalsKeepWhatCanAddressTheReply) {
  Json::Value request = GoodRequest();
  // An unknown operation spoils the request but neither of the names, so both are kept.
  request["op"] = "door.close";
  ParsedRequest parsed = ParseRequest(Spaced(request), kLimit);
  EXPECT_EQ(parsed.client, "central-1");
  EXPECT_EQ(parsed.id, "7d0c5b2e-1");
  // Now the names are bad as well: one has a slash, the other is a number. Both come back empty
  // and not as they were sent.
  request["client"] = "../x";
  request["id"] = 5;
  parsed = ParseRequest(Spaced(request), kLimit);
  EXPECT_EQ(parsed.client, "");
  EXPECT_EQ(parsed.id, "");
  // The empty client gives "-". Used as sent, "../x" would have put a further level into the reply
  // topic.
  EXPECT_EQ(remote::ReplyTopic("qelhost", "north-7", parsed.client), "qelhost/north-7/reply/-");
  EXPECT_EQ(ParseRequest("{", kLimit).client, "");
}

TEST(RemoteNames, ClientNamesAndRequestIds) {
  // The 64-character name here and the 65-character one below hold both sides of the limit. A
  // digit may stand first; '.', '_' and '-' may only follow.
  for (const std::string& name : std::vector<std::string>{"a", "central-1", "C.2_x-y", "9", std::string(64, 'a')})
    EXPECT_TRUE(remote::ValidClientName(name)) << name;
  // '/', '+' and '#' have meanings of their own in MQTT topics, and a client name becomes the last
  // level of one. The NUL case passes its length, 3: without it the string would end after "a",
  // which is a valid name.
  for (const std::string& name : std::vector<std::string>{"", "-a", ".a", "_a", "a/b", "a+", "a#", "a b", "caf\xc3\xa9",
                                                          std::string(65, 'a'), std::string("a\0b", 3)})
    EXPECT_FALSE(remote::ValidClientName(name)) << name;
  // Ids are looser than client names: a colon is allowed, '-' may stand first or alone, and the
  // limit is 128 characters. None of the topic functions below takes an id.
  for (const std::string& id : std::vector<std::string>{"1", "7d0c5b2e-4f1a", "urn:uuid:1", "-", std::string(128, 'f')})
    EXPECT_TRUE(remote::ValidRequestId(id)) << id;
  for (const std::string& id : std::vector<std::string>{"", "a b", "a/b", "\xc3\xa9", std::string(129, 'f')})
    EXPECT_FALSE(remote::ValidRequestId(id)) << id;
}

TEST(RemoteNames, Topics) {
  EXPECT_EQ(remote::RequestTopic("qelhost", "north-7"), "qelhost/north-7/request");
  EXPECT_EQ(remote::AuditTopic("qelhost", "north-7"), "qelhost/north-7/audit");
  EXPECT_EQ(remote::ReplyTopic("qelhost", "north-7", "central-1"), "qelhost/north-7/reply/central-1");
  // A name that is not valid falls back to "-". No client can own that topic, since a client name
  // may not begin with '-'.
  for (const char* not_a_client : {"", "#", "+", "a/b"})
    EXPECT_EQ(remote::ReplyTopic("p", "s", not_a_client), "p/s/reply/-") << not_a_client;
}

TEST(RemoteTime, UtcTextBothWays) {
  // Pairs checked in both directions at the corners of the calendar: the epoch and the second
  // before it, the leap day of 2000, 2^31 seconds, which a signed 32-bit count cannot hold, and
  // the years 0000 and 9999.
  const std::vector<std::pair<std::string, std::int64_t>> known = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-19T10:15:00Z", 1797675300},
      {"2000-02-29T23:59:59Z", 951868799},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-03-01T00:00:00Z", -62162035200},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& [text, seconds] : known) {
    EXPECT_EQ(remote::ParseUtc(text), std::optional<std::int64_t>(seconds)) << text;
    EXPECT_EQ(remote::FormatUtc(seconds), text);
  }
  // A fraction is accepted and dropped, here with three digits and next with nine. The ten digits
  // in the list below are one too many.
  EXPECT_EQ(remote::ParseUtc("2026-12-19T10:15:00.250Z"), remote::ParseUtc("2026-12-19T10:15:00Z"));
  EXPECT_EQ(remote::ParseUtc("2026-12-19T10:15:00.123456789Z"), remote::ParseUtc("2026-12-19T10:15:00Z"));
  // Near misses. 2026 is no leap year, and neither is 2100, which is divisible by 100 but not by
  // 400. "+026" has the right length, so it catches a parser that lets a number begin with a sign.
  // Second 60 is refused although UTC has leap seconds.
  for (const char* text : {"",
                           "2026-12-19T10:15:00",
                           "2026-12-19t10:15:00Z",
                           "2026-12-19T10:15:00z",
                           "2026-12-19 10:15:00Z",
                           "2026-12-19T10:15:00+00:00",
                           "2026-12-19T10:15Z",
                           "2026-12-19T10:15:00.Z",
                           "2026-12-19T10:15:00.1234567890Z",
                           "2026-13-01T00:00:00Z",
                           "2026-00-01T00:00:00Z",
                           "2026-12-00T00:00:00Z",
                           "2026-12-32T00:00:00Z",
                           "2026-02-29T00:00:00Z",
                           "2100-02-29T00:00:00Z",
                           "2026-04-31T00:00:00Z",
                           "2026-12-19T24:00:00Z",
                           "2026-12-19T10:60:00Z",
                           "2026-12-19T10:15:60Z",
                           "+026-12-19T10:15:00Z",
                           "2026-1-19T10:15:00Z",
                           "20261219T101500Z",
                           "2026-12-19T10:15:00Z ",
                           " 2026-12-19T10:15:00Z",
                           "2026-12-19T1a:15:00Z"})
    EXPECT_EQ(remote::ParseUtc(text), std::nullopt) << text;
  // Every day of a leap year and the next, at a second before midnight.
  for (std::int64_t day = 19722; day < 19722 + 731; ++day) {
    // 86399 is the last second of a day, so an error of one second upwards would also change the
    // date. Day 19722 gives 1704067199, which is 2023-12-31T23:59:59Z.
    const std::int64_t seconds = day * 86400 + 86399;
    EXPECT_EQ(remote::ParseUtc(remote::FormatUtc(seconds)), std::optional<std::int64_t>(seconds));
  }
}

remote::Reply SampleReply() {
  remote::Reply reply;
  reply.site = "north-7";
  reply.client = "central-1";
  reply.id = "7d0c5b2e-1";
  reply.replied_at = *remote::ParseUtc("2026-12-19T10:15:01Z");
  reply.ok = true;
  reply.outcome = "done";
  reply.result["doors"][0]["data_id"] = 17;
  reply.result["doors"][0]["outcome"] = "acknowledged";
  return reply;
}

TEST(RemoteReply, SignedReplyVerifies) {
  const remote::PrivateKey unit = remote::PrivateKey::Generate();
  std::string error;
  std::optional<remote::Reply> got = remote::VerifyReply(remote::SignReply(SampleReply(), unit), unit.Public(), &error);
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(got->site, "north-7");
  EXPECT_EQ(got->client, "central-1");
  EXPECT_EQ(got->id, "7d0c5b2e-1");
  EXPECT_EQ(got->replied_at, SampleReply().replied_at);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->outcome, "done");
  EXPECT_EQ(got->result, SampleReply().result);

  // A refusal with no client, id or result, the least a reply can carry. ok is not set either and
  // has to come back false. It is verified after spacing out, so the layout of the text cannot
  // matter.
  remote::Reply refusal;
  refusal.site = "north-7";
  refusal.outcome = "refused";
  refusal.reason = "stale";
  refusal.text = "issued 75 s before the unit's clock; the window is 60 s";
  const std::string payload = remote::SignReply(refusal, unit);
  // An unset result is left out of the message and not written as null.
  EXPECT_FALSE(Object(payload).isMember("result"));
  got = remote::VerifyReply(Spaced(Object(payload)), unit.Public(), &error);
  ASSERT_TRUE(got) << error;
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->client, "");
  EXPECT_EQ(got->reason, "stale");
  EXPECT_EQ(got->text, refusal.text);
}

// VerifyReply has to refuse what the unit did not sign as a reply, and also a reply that it did
// sign but whose content is not allowed.
TEST(RemoteReply, ForgedRepliesAreRefused) {
  const remote::PrivateKey unit = remote::PrivateKey::Generate();
  const remote::PrivateKey forger = remote::PrivateKey::Generate();
  const Json::Value good = Object(remote::SignReply(SampleReply(), unit));
  // The rows that change a signed reply copy `good` first, so they do not affect each other.
  const std::vector<std::pair<const char*, std::function<std::string()>>> forged = {
      {"signed by another key", [&] { return remote::SignReply(SampleReply(), forger); }},
      {"unsigned", [&] { return Spaced(remote::ReplyJson(SampleReply())); }},
      {"outcome changed",
       [&] {
         Json::Value r = good;
         r["outcome"] = "partial";
         return Spaced(r);
       }},
      {"ok changed",
       [&] {
         Json::Value r = good;
         r["ok"] = false;
         return Spaced(r);
       }},
      {"result changed",
       [&] {
         Json::Value r = good;
         r["result"]["doors"][0]["data_id"] = 18;
         return Spaced(r);
       }},
      {"a field added",
       [&] {
         // A member that replies do not have must count too; if it were ignored, text could be
         // added to a signed reply unnoticed.
         Json::Value r = good;
         r["note"] = "x";
         return Spaced(r);
       }},
      {"an outcome of its own",
       [&] {
         // The signature is genuine here, so the refusal has to come from the outcome itself.
         remote::Reply reply = SampleReply();
         reply.outcome = "maybe";
         return remote::SignReply(reply, unit);
       }},
      {"sig empty",
       [&] {
         // An empty text is valid base64 for zero bytes, so decoding alone would not refuse it.
         Json::Value r = good;
         r["sig"] = "";
         return Spaced(r);
       }},
      {"the unit's signature as a request",
       [&] {
         Json::Value r = remote::ReplyJson(SampleReply());
         // The right side of an assignment is evaluated before the left since C++17, so r has no
         // "sig" yet when its canonical text is made.
         r["sig"] = remote::Base64Encode(unit.Sign(remote::kRequestDomain + remote::CanonicalJson(r)));
         return Spaced(r);
       }},
      {"the unit's audit message", [&] { return remote::SignAudit(remote::ReplyJson(SampleReply()), unit); }},
      {"not JSON", [] { return "{"; }},
  };
  for (const auto& [name, payload] : forged) {
    // New for each row, so a message left by the row before cannot satisfy the prefix check.
    std::string error;
    EXPECT_FALSE(remote::VerifyReply(payload(), unit.Public(), &error)) << name;
    EXPECT_EQ(error.rfind("reply: ", 0), 0u) << name << ": " << error;
  }
  // The error pointer may be null; the refusal then comes back without its text.
  EXPECT_FALSE(remote::VerifyReply("[]", unit.Public(), nullptr));
}

TEST(RemoteAudit, SignedAuditVerifies) {
  const remote::PrivateKey unit = remote::PrivateKey::Generate();
  Json::Value entry(Json::objectValue);
  entry["time"] = "2026-12-19T10:15:01Z";
  entry["user"] = "remote central-1";
  entry["action"] = "remote door.open";
  entry["data_id"] = 17;
  entry["card_id"] = 0;
  entry["details"] = "request 7d0c5b2e-1; doors 17";
  entry["outcome"] = "done";
  entry["site"] = "north-7";
  const std::string payload = remote::SignAudit(entry, unit);
  EXPECT_TRUE(remote::VerifyAudit(payload, unit.Public()));
  EXPECT_TRUE(remote::VerifyAudit(Spaced(Object(payload)), unit.Public()));
  EXPECT_FALSE(remote::VerifyAudit(payload, remote::PrivateKey::Generate().Public()));
  Json::Value changed = Object(payload);
  changed["outcome"] = "failed";
  EXPECT_FALSE(remote::VerifyAudit(Spaced(changed), unit.Public()));
  // A signed reply is no audit message.
  EXPECT_FALSE(remote::VerifyAudit(remote::SignReply(SampleReply(), unit), unit.Public()));
  // A "sig" already in the entry is replaced, not signed over.
  entry["sig"] = "x";
  EXPECT_TRUE(remote::VerifyAudit(remote::SignAudit(entry, unit), unit.Public()));
  // A number with a fraction has no canonical form, so signing throws and gives no message.
  // ParseRequest refuses the same thing in args as bad_field.
  entry["ratio"] = 0.5;
  EXPECT_THROW(remote::SignAudit(entry, unit), remote::CanonicalFormError);
}

}  // namespace

namespace {

// The fuzz corpus's good requests were signed by fuzz/make_corpus.py from
// Python's own JSON text and OpenSSL's command line, with the published key
// of RFC 8032's first test vector: another implementation of the rules.
TEST(RemoteRequest, AnotherImplementationsSignaturesVerify) {
  const remote::PublicKey key = remote::PublicKey::FromPem(
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
      "-----END PUBLIC KEY-----\n");
  // The tests above sign and verify with the same code, so a mistake shared by both sides would
  // not show there. Here the bytes rebuilt from a file must be those that other code signed.
  for (const char* seed : {"door-open", "door-open-spaced", "cards-put", "cards-delete", "cards-sync", "cards-status",
                           "status", "escapes"}) {
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/fuzz/corpus/remote_request_fuzz/" + seed, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration; {} is the
    // end-of-stream iterator.
    const std::string payload((std::istreambuf_iterator<char>(in)), {});
    // A file that cannot be opened reads as empty text without an error, so it is caught here by
    // name and not as a bad signature.
    ASSERT_FALSE(payload.empty()) << seed;
    EXPECT_TRUE(ParsesAndVerifies(payload, key)) << seed;
  }
}

}  // namespace
