// Network commands end to end: requests through a real mosquitto with TLS
// and passwords, the built runner carrying them out on doortavo-sim. An
// authorised opening puts exactly one opening on the line; every request
// refused puts none, gets a reply signed by the unit and one audit entry;
// a request is never carried out twice, not even after a restart; a runner
// without "commands" takes none.
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/compact_json.h"
#include "tests/e2e/remote_fixture.h"

namespace remote_e2e {
namespace {

Json::Value DoorList(std::vector<unsigned int> doors) {
  Json::Value args(Json::objectValue);
  args["doors"] = Json::Value(Json::arrayValue);
  for (const unsigned int d : doors) args["doors"].append(d);
  return args;
}

// The request without its signature, changed by `change`, with `sig` put back
// as it was: the text a client would have to forge.
std::string Altered(const std::string& signed_payload, const std::function<void(Json::Value&)>& change) {
  Json::Value request = e2e::ParseJson(signed_payload);
  change(request);
  return CompactJson(request);
}

std::string WithoutSignature(const remote::Request& request, const std::function<void(Json::Value&)>& change) {
  Json::Value json = remote::RequestJson(request);
  change(json);
  json["sig"] = remote::Base64Encode(std::string(64, '\0'));
  return CompactJson(json);
}

TEST_F(RemoteEndToEnd, AnAuthorisedOpeningSendsOneFrameAndEveryBadRequestNoneEachWithASignedRefusalAndAnAuditEntry) {
  StartUnit(CommandsConfig());
  ASSERT_TRUE(CommandsAnswer());

  const int before = Openings();
  std::string out;
  ASSERT_EQ(Remote("central-1", {"door.open", "17"}, out), 0) << out;
  const Json::Value opened = e2e::ParseJson(out);
  EXPECT_TRUE(opened["ok"].asBool()) << out;
  EXPECT_EQ(opened["outcome"].asString(), "done") << out;
  ASSERT_EQ(opened["result"]["doors"].size(), 1u) << out;
  EXPECT_EQ(opened["result"]["doors"][0]["data_id"].asUInt(), 17u) << out;
  EXPECT_EQ(opened["result"]["doors"][0]["outcome"].asString(), "acknowledged") << out;
  ASSERT_EQ(Openings(), before + 1) << CompactJson(lines_->Sim(17, "state"));

  struct Case {
    const char* what;
    std::string payload;
    std::string reply_to;  // the client the refusal is addressed to; "-" when none could be read
    const char* reason;
  };
  const remote::Request status = NewRequest("central-1", "status");
  const std::vector<Case> cases = {
      {"not JSON", "{\"v\": 1, \"client\": \"central-1\", ", "-", "malformed"},
      {"not an object", "[1, 2, 3]", "-", "malformed"},
      {"over the size limit", Signed(NewRequest("central-1", "status")) + std::string(kMaxRequestBytes, ' '), "-",
       "too_large"},
      {"an unknown operation", Signed(NewRequest("central-1", "door.unlock", DoorList({17}))), "central-1",
       "unknown_operation"},
      {"doors as a text",
       Signed(NewRequest("central-1", "door.open",
                         [] {
                           Json::Value args(Json::objectValue);
                           args["doors"] = "17";
                           return args;
                         }())),
       "central-1", "bad_field"},
      {"issued_at as a number",
       WithoutSignature(NewRequest("central-1", "door.open", DoorList({17})),
                        [](Json::Value& r) { r["issued_at"] = static_cast<Json::Int64>(std::time(nullptr)); }),
       "central-1", "bad_field"},
      {"no id",
       WithoutSignature(NewRequest("central-1", "door.open", DoorList({17})),
                        [](Json::Value& r) { r.removeMember("id"); }),
       "central-1", "bad_field"},
      {"a signature over other bytes",
       Altered(Signed(status),
               [](Json::Value& r) {
                 r["op"] = "door.open";
                 r["args"] = DoorList({17});
               }),
       "central-1", "bad_signature"},
      {"another client's signature", Signed(NewRequest("central-1", "door.open", DoorList({17})), "central-2"),
       "central-1", "bad_signature"},
      {"an unknown client", Signed(NewRequest("mallory", "door.open", DoorList({17}))), "mallory", "unknown_client"},
      {"a door not granted", Signed(NewRequest("central-1", "door.open", DoorList({18}))), "central-1", "not_allowed"},
      {"an operation not granted", Signed(NewRequest("central-2", "status")), "central-2", "not_allowed"},
      {"another site's request", Signed([&] {
         remote::Request r = NewRequest("central-1", "door.open", DoorList({17}));
         r.site = "south-1";
         return r;
       }()),
       "central-1", "wrong_site"},
      {"issued before the window", Signed([&] {
         remote::Request r = NewRequest("central-1", "door.open", DoorList({17}));
         r.issued_at -= 2 * kWindowS;
         return r;
       }()),
       "central-1", "stale"},
      {"issued after the window", Signed([&] {
         remote::Request r = NewRequest("central-1", "door.open", DoorList({17}));
         r.issued_at += 2 * kWindowS;
         return r;
       }()),
       "central-1", "stale"},
  };

  const std::string audit_topic = remote::AuditTopic(kPrefix, kSite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t audited = SettledAudit().size();
    const std::optional<remote::Reply> reply = Ask(c.payload, ReplyTopic(c.reply_to));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->outcome, "refused");
    EXPECT_EQ(reply->reason, c.reason) << reply->text;
    EXPECT_FALSE(reply->text.empty());
    EXPECT_EQ(reply->client, c.reply_to == "-" ? "" : c.reply_to);
    std::vector<Json::Value> entries;
    EXPECT_TRUE(Until(
        [&] {
          entries = Audit();
          return entries.size() > audited;
        },
        kWaitMs));
    ASSERT_EQ(entries.size(), audited + 1);
    const Json::Value& entry = entries.back();
    EXPECT_EQ(entry["user"].asString(), "remote " + c.reply_to) << CompactJson(entry);
    EXPECT_EQ(entry["action"].asString().rfind("remote ", 0), 0u) << CompactJson(entry);
    EXPECT_EQ(entry["outcome"].asString(), std::string("refused: ") + c.reason) << CompactJson(entry);
    EXPECT_EQ(Openings(), before + 1);
  }

  // Each audit entry also went out on the audit topic, signed by the unit.
  std::size_t remote_entries = 0;
  for (const Json::Value& entry : SettledAudit()) remote_entries += IsRequestEntry(entry);
  ASSERT_TRUE(recorder_->WaitFor([&] { return On(audit_topic).size() >= remote_entries; }, kWaitMs));
  std::set<std::string> refusals;
  for (const std::string& message : On(audit_topic)) {
    EXPECT_TRUE(remote::VerifyAudit(message, unit_key_)) << message;
    const Json::Value entry = e2e::ParseJson(message);
    EXPECT_EQ(entry["site"].asString(), kSite) << message;
    refusals.insert(entry["outcome"].asString());
  }
  EXPECT_EQ(On(audit_topic).size(), remote_entries);
  for (const Case& c : cases) EXPECT_EQ(refusals.count(std::string("refused: ") + c.reason), 1u) << c.reason;

  const Json::Value figures = Status()["commands"];
  EXPECT_EQ(figures["refused"].asUInt64(), cases.size()) << CompactJson(figures);
  EXPECT_EQ(figures["received"].asUInt64(),
            figures["accepted"].asUInt64() + figures["refused"].asUInt64() + figures["dropped"].asUInt64())
      << CompactJson(figures);
  EXPECT_EQ(figures["unit_key"].asString(), unit_key_.Fingerprint()) << CompactJson(figures);
  EXPECT_EQ(StopRunner(), 0);
}

// A request carried out is refused when it comes again, and so it is after
// the runner has restarted: the ids it has seen are kept in its database.
TEST_F(RemoteEndToEnd, AnAcceptedRequestIsNeverCarriedOutTwiceNotEvenAfterARestart) {
  StartUnit(CommandsConfig());
  ASSERT_TRUE(CommandsAnswer());
  const int before = Openings();
  const std::string open = Signed(NewRequest("central-1", "door.open", DoorList({17})));
  const std::optional<remote::Reply> done = Ask(open, ReplyTopic("central-1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "done") << done->text;
  EXPECT_EQ(Openings(), before + 1);

  const std::optional<remote::Reply> again = Ask(open, ReplyTopic("central-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "replayed") << again->text;
  EXPECT_EQ(Openings(), before + 1);

  EXPECT_EQ(StopRunner(), 0);
  StartRunner();
  ASSERT_TRUE(Until([&] { return Status()["uplink"]["connected"].asBool(); }, kWaitMs));
  ASSERT_TRUE(CommandsAnswer());
  const std::size_t audited = SettledAudit().size();
  const std::optional<remote::Reply> after_restart = Ask(open, ReplyTopic("central-1"));
  ASSERT_TRUE(after_restart);
  EXPECT_FALSE(after_restart->ok);
  EXPECT_EQ(after_restart->reason, "replayed") << after_restart->text;
  EXPECT_EQ(Openings(), before + 1);
  EXPECT_TRUE(Until([&] { return Audit().size() == audited + 1; }, kWaitMs));
  EXPECT_EQ(Audit().back()["outcome"].asString(), "refused: replayed");
  EXPECT_EQ(StopRunner(), 0);
}

// A client over its rate is refused, each refusal answered and audited,
// while its first requests up to the burst are carried out; a flood of
// payloads from no one the unit knows is dropped past a shared budget.
TEST_F(RemoteEndToEnd, AFloodIsRefusedPastTheClientsRateAndDroppedPastTheUnitsBudget) {
  constexpr int kRequests = 3 * kFloodRate;
  StartUnit(CommandsConfig());
  ASSERT_TRUE(CommandsAnswer());
  const int before = Openings();
  const std::size_t audited = SettledAudit().size();
  std::set<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    const remote::Request request = NewRequest("flooder", "status");
    ids.insert(request.id);
    ASSERT_TRUE(publisher_->Publish(RequestTopic(), Signed(request)));
  }
  const std::string topic = ReplyTopic("flooder");
  ASSERT_TRUE(recorder_->WaitFor([&] { return On(topic).size() >= static_cast<std::size_t>(kRequests); }, kWaitMs))
      << On(topic).size();
  std::map<std::string, int> outcomes;
  for (const std::string& payload : On(topic)) {
    std::string error;
    const std::optional<remote::Reply> reply = remote::VerifyReply(payload, unit_key_, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(ids.erase(reply->id), 1u) << "a reply to no request, or a second one: " << reply->id;
    ++outcomes[reply->ok ? reply->outcome : reply->reason];
  }
  // Within the rate each is carried out, or refused "unavailable" while the
  // unit's workers are all busy with the ones before it.
  EXPECT_GE(outcomes["done"], 1) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(outcomes["done"] + outcomes["unavailable"], kFloodRate) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(outcomes["rate_limited"], kRequests - kFloodRate) << ::testing::PrintToString(outcomes);
  EXPECT_TRUE(Until([&] { return Audit().size() == audited + kRequests; }, kWaitMs)) << Audit().size();

  // Payloads that name no client the unit knows share one budget (a minute's
  // worth, which the refusals above drew on too): past it they are dropped,
  // neither answered nor audited, so that a flood costs the unit little.
  constexpr std::uint64_t kGarbage = 80;
  const std::size_t answered_before = On(ReplyTopic("-")).size();
  const std::size_t audited_before = SettledAudit().size();
  for (std::uint64_t i = 0; i < kGarbage; ++i) ASSERT_TRUE(publisher_->Publish(RequestTopic(), "not json"));
  Json::Value figures;
  ASSERT_TRUE(Until(
      [&] {
        figures = Status()["commands"];
        return figures["dropped"].asUInt64() + (On(ReplyTopic("-")).size() - answered_before) == kGarbage;
      },
      kWaitMs))
      << CompactJson(figures);
  const std::size_t answered = On(ReplyTopic("-")).size() - answered_before;
  EXPECT_GE(figures["dropped"].asUInt64(), 1u) << CompactJson(figures);
  EXPECT_EQ(SettledAudit().size(), audited_before + answered);
  EXPECT_EQ(Openings(), before);
  EXPECT_EQ(StopRunner(), 0);
}

// 500 cards in one cards.put: the reply, the ledger and the controller
// agree, card by card. A card takes half a second on the line, so this runs
// for minutes.
TEST_F(RemoteEndToEnd, FiveHundredCardsPutReachTheControllerAndTheReplyGivesEachCardsState) {
  constexpr int kCards = 500;
  constexpr std::int64_t kFirst = 3000000;
  StartUnit(CommandsConfig(), 100);
  ASSERT_TRUE(CommandsAnswer());
  const std::string file = dir_ + "/cards.jsonl";
  {
    std::ofstream out(file);
    for (const card_lines::ImportRow& row : card_lines::NumberedCards(kFirst, kCards, "2030-12-31")) {
      Json::Value card(Json::objectValue);
      card["card_id"] = static_cast<Json::Int64>(row.card_id);
      card["card_number"] = row.number;
      card["end_date"] = row.end_date;
      card["doors"].append(17);
      out << CompactJson(card) << "\n";
    }
  }
  std::string out;
  ASSERT_EQ(Remote("central-1", {"--wait", "600", "cards.put", file}, out, 700), 0) << out;
  const Json::Value reply = e2e::ParseJson(out);
  EXPECT_EQ(reply["outcome"].asString(), "done") << out.substr(0, 2000);
  EXPECT_EQ(reply["result"]["changed"].asInt(), kCards) << out.substr(0, 2000);
  const Json::Value& cards = reply["result"]["cards"];
  ASSERT_EQ(cards.size(), static_cast<Json::ArrayIndex>(kCards)) << out.substr(0, 2000);
  std::set<std::int64_t> listed;
  for (const Json::Value& card : cards) {
    listed.insert(card["card_id"].asInt64());
    ASSERT_EQ(card["doors"].size(), 1u) << CompactJson(card);
    EXPECT_EQ(card["doors"][0]["data_id"].asUInt(), 17u) << CompactJson(card);
    EXPECT_EQ(card["doors"][0]["state"].asString(), "acknowledged") << CompactJson(card);
  }
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kCards));
  EXPECT_EQ(*listed.begin(), kFirst);
  EXPECT_EQ(*listed.rbegin(), kFirst + kCards - 1);

  const card_lines::CardList held = lines_->SimCards(17);
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kCards));
  EXPECT_TRUE(held == lines_->WantedCards(17));
  EXPECT_TRUE(lines_->SimCards(18).empty());
  EXPECT_EQ(StopRunner(), 0);
}

// Without "commands" the unit subscribes to nothing: a good request is
// delivered by the broker to no one, and nothing is answered or audited.
TEST_F(RemoteEndToEnd, ARunnerWithoutCommandsTakesNone) {
  StartUnit(Json::Value());
  const std::string presence = std::string(kPrefix) + "/" + kSite + "/door/17/status";
  // The door's status goes out after the connection's subscriptions would.
  ASSERT_TRUE(recorder_->WaitFor([&] { return !On(presence).empty(); }, kWaitMs));
  EXPECT_EQ(broker_->Log().find(" " + RequestTopic()), std::string::npos) << broker_->Log();
  EXPECT_FALSE(Status().isMember("commands"));

  const int before = Openings();
  const std::size_t audited = SettledAudit().size();
  const std::string payload = Signed(NewRequest("central-1", "door.open", DoorList({17})));
  ASSERT_TRUE(publisher_->Publish(RequestTopic(), payload));
  ASSERT_TRUE(recorder_->WaitFor([&] { return !On(RequestTopic()).empty(); }, kWaitMs));
  EXPECT_EQ(broker_->Log().find(" " + RequestTopic()), std::string::npos) << broker_->Log();
  EXPECT_TRUE(On(ReplyTopic("central-1")).empty());
  EXPECT_EQ(Audit().size(), audited);
  EXPECT_EQ(Openings(), before);
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
}  // namespace remote_e2e
