// The unit's side of network commands from a payload handed over to the
// signed reply: every refusal and its audit entry, what reaches the
// operations, a restart, a reload and a stop. The operations and the
// publishing are fakes; the database and the keys are real.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <SQLiteCpp/Database.h>

#include "cards/audit_log.h"
#include "remote/remote_audit.h"
#include "remote/remote_commands.h"
#include "tests/support/event_database.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace remote_commands_test {

using remote::OperationArgs;
using remote::OperationResult;
using remote::Reply;
using remote::Request;

// One entry for each Run(), holding copies of its arguments so that a test can look at them after
// the call has returned.
struct Call {
  std::string op;
  std::string user;
  std::vector<unsigned int> doors;
};

// Records each call; `hold` keeps a call until `release` or the stop.
class FakeOperations : public remote::Operations {
 public:
  // Door 19 exists but is not in the rig's grant, and 99 does not exist at all. The refusal cases
  // need both: [17, 19] is "not_allowed", [17, 99] is "bad_field".
  std::vector<unsigned int> Doors() const override { return {17, 18, 19}; }

  // Runs on the service's threads, several at once, while the test's own thread looks on. In order
  // it records the call, throws if `fail`, waits if `hold`, and then gives a result.
  OperationResult Run(const OperationArgs& args, const std::string& user, const std::vector<unsigned int>& doors,
                      std::chrono::steady_clock::time_point, const std::atomic<bool>& stopping) override {
    {
      // The call is recorded before it can fail or be held, so a test can wait on Calls().size()
      // to know that a request has got this far.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({args.op, user, doors});
    }
    // The exception's text is what the client is meant to read: the tests expect it word for word
    // in the reply and in the audit details.
    if (fail) throw std::runtime_error("the card ledger cannot be opened");
    {
      // Release() wakes the wait; the service's stop flag has no way to, so
      // it is looked at again every little while until the stop.
      std::unique_lock<std::mutex> lock(mutex_);
      while (hold && !release && !stopping) released_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Still held and not released means that the loop ended on `stopping`. The outcome given here
    // is "partial" with an empty text, while the stop test expects a reply of "failed" with a
    // text.
    if (hold && !release) return {"partial", "", Json::Value(Json::objectValue)};
    // The outcome is left at its default, which the tests expect to come out as "done".
    OperationResult result;
    // The count shows how many doors came through: "all" under a grant of 17 and 18 gives 2, not
    // the 3 that Doors() lists.
    result.result["opened"] = static_cast<Json::UInt>(doors.size());
    if (fraction) result.result["lag_s"] = 0.25;
    return result;
  }

  // Gives a copy made under the lock, so a test can walk through it while other calls are still
  // being added.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The flag is set under the mutex that the waiting loop holds between its check and its wait, so
  // the wake-up cannot fall between the two. It is not reset: later calls pass even with `hold`
  // set.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release = true;
    released_.notify_all();
  }

  // The switches are atomic because the test sets them while the service's threads read them. Set
  // one before handing over the request it is meant for.
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  std::atomic<bool> fail{false};
  std::atomic<bool> fraction{false};  // a result with no canonical form

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Call> calls_;
};

// What the service handed to the publishing fake, kept as it came and not yet verified.
struct Message {
  std::string topic;
  std::string payload;
};

// Everything one test needs: a folder of its own with a database and real keys, a configuration
// granting one client, the fake operations, and a record of what the service published and logged.
// Start() is a separate step so that a test can change `config_` or the key files first.
class Rig {
 public:
  Rig() : database_(dir_.File("QelDevice.db")), client_key_(remote::PrivateKey::Generate()) {
    CreateEventDatabase(database_);
    std::filesystem::create_directories(dir_.File("clients"));
    remote::PrivateKey::Generate().Write(dir_.File("unit.key"), dir_.File("unit.key.pub"));
    // The public half goes where the service looks for it, under the client's name in the clients
    // folder. The folder has to exist by then.
    client_key_.Write(dir_.File("central-1.key"), dir_.File("clients/central-1.pub"));
    config_.unit_key = dir_.File("unit.key");
    config_.clients_dir = dir_.File("clients");
    // Small enough for the "TooLarge" case, whose padding alone is 5000 bytes, and ample for the
    // other requests.
    config_.max_request_bytes = 4096;
    remote::ClientGrant& grant = config_.clients["central-1"];
    // "cards.status" is a real operation left out on purpose: asking for it has to give
    // "not_allowed", not "unknown_operation".
    grant.operations = {"door.open", "status", "cards.sync"};
    grant.doors = {17, 18};
    // High enough that no test meets the limit by accident. The test of the limit lowers it before
    // Start().
    grant.rate_per_minute = 600;
  }

  // Builds the service from `config_` as it stands now; later changes to `config_` need
  // Reconfigure() or Restart(). The three callbacks may run on the service's threads, so each
  // takes `mutex_` for the little it does.
  void Start() {
    commands_ = std::make_unique<remote::RemoteCommands>(
        config_, remote::RemoteSite{"qelhost", "north-7"}, database_, operations_,
        [this](const std::string& topic, const std::string& payload) {
          std::lock_guard<std::mutex> lock(mutex_);
          published_.push_back({topic, payload});
          return true;
        },
        [this]() -> std::optional<std::string> {
          // No value means that the clock is trusted. A text is the reason for doubt and makes the
          // service refuse with "clock_untrusted".
          std::lock_guard<std::mutex> lock(mutex_);
          return doubt_;
        },
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          logged_.push_back(line);
        });
    commands_->Start();
    // Replies() and the audit checks verify against this key, so they can be used only after a
    // successful Start().
    unit_key_ = commands_->UnitKey();
  }
  // The old service is destroyed first. Assigning a new one straight away would construct it while
  // the old one still ran on the same database. The published messages stay, so counts of replies
  // run on across a restart.
  void Restart() {
    commands_.reset();
    Start();
  }

  // A request that passes every check: known client, right site, issued now, and a fresh id on
  // each call so that it is not taken for a replay. Tests spoil one field of it, before signing
  // unless the signature itself is to be wrong.
  Request Good(const std::string& op = "door.open", const std::string& args = R"({"doors": [17]})") {
    Request request;
    request.client = "central-1";
    request.id = "req-" + std::to_string(++ids_);
    request.site = "north-7";
    request.issued_at = std::time(nullptr);
    request.op = op;
    request.args = Parse(args);
    return request;
  }
  // Signs with central-1's key whatever `request.client` says, so a request in another client's
  // name has to be signed separately.
  std::string Signed(const Request& request) const { return remote::SignRequest(request, client_key_); }

  std::vector<Message> Published(const std::string& level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> found;
    for (const Message& m : published_) {
      // Matches the start of the topic, so "reply/" finds the replies to all clients and "audit"
      // the audit messages.
      if (m.topic.find("qelhost/north-7/" + level) == 0) found.push_back(m);
    }
    return found;
  }
  // Verifies each reply with the unit's key. One that does not verify fails the test and is left
  // out, so Send() does not count it as an answer.
  std::vector<Reply> Replies() const {
    std::vector<Reply> replies;
    for (const Message& m : Published("reply/")) {
      std::string error;
      const std::optional<Reply> reply = remote::VerifyReply(m.payload, *unit_key_, &error);
      EXPECT_TRUE(reply) << error << ": " << m.payload;
      if (reply) replies.push_back(*reply);
    }
    return replies;
  }
  // Hands `payload` over and gives the reply it gets.
  Reply Send(const std::string& payload) {
    // Counted before the payload is handed over, because the reply may already be there when
    // Received() returns.
    const std::size_t before = Replies().size();
    commands_->Received(payload);
    EXPECT_TRUE(WaitUntil([&] { return Replies().size() > before; }));
    const std::vector<Reply> replies = Replies();
    // Takes the newest reply for the answer, which holds only while no other request can be
    // answered meanwhile. In the test with four held requests those four stay silent, so the
    // newest is the fifth's.
    return replies.empty() ? Reply{} : replies.back();
  }
  // Reads the entries back from the database, apart from the published audit messages, so a test
  // can check the two against each other.
  std::vector<qelhost::AuditEntry> Audit() const {
    std::vector<qelhost::AuditEntry> entries;
    qelhost::AuditLog(database_, false).Read({}, [&](const qelhost::AuditEntry& e) { entries.push_back(e); });
    return entries;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
  }
  // Empty indentation puts the JSON on a single line.
  static std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }
  // `payload` with one member changed (null: removed).
  static std::string Edited(const std::string& payload, const std::string& member, const Json::Value& value) {
    // The "sig" member is carried over unless it is the one edited, so the result bears a
    // signature made over the old content.
    Json::Value json = Parse(payload);
    if (value.isNull()) {
      json.removeMember(member);
    } else {
      json[member] = value;
    }
    return Write(json);
  }

  // Declared first because `database_` is built from it, and members are initialised in the order
  // of their declaration.
  TempDir dir_;
  const std::string database_;
  remote::PrivateKey client_key_;
  remote::RemoteConfig config_;
  FakeOperations operations_;
  std::unique_ptr<remote::RemoteCommands> commands_;
  std::optional<remote::PublicKey> unit_key_;
  // Guards `published_`, `doubt_` and `logged_`. It is not recursive: holding it while calling
  // Published(), Replies() or Send() would lock up the test.
  mutable std::mutex mutex_;
  std::vector<Message> published_;
  std::optional<std::string> doubt_;
  std::vector<std::string> logged_;
  // Raised before use, so the first request is "req-1"; some tests expect that text literally.
  int ids_ = 0;
};

// One way to be refused. `payload` is called on a rig already started and may change the rig as
// well as build the message.
struct BadCase {
  std::string name;
  std::string reason;
  std::function<std::string(Rig&)> payload;
  std::string client = "central-1";  // the reply's and the audit entry's, "" for none
};

// The key is new too, so nothing could verify the signature. The expected reason is still
// "unknown_client", and the reply goes to the name the request claims.
std::string Stranger(Rig& rig) {
  Request request = rig.Good();
  request.client = "stranger";
  return remote::SignRequest(request, remote::PrivateKey::Generate());
}

// Signed for door 17, then changed to door 18. Both are granted, so the signature is the only
// thing wrong.
std::string OtherBytes(Rig& rig) {
  const Request request = rig.Good();
  Request other = request;
  other.args = Rig::Parse(R"({"doors": [18]})");
  return Rig::Edited(rig.Signed(request), "args", other.args);
}

// Shifts the time by `offset` seconds before signing, so the signature holds and only the age is
// wrong. The cases use 90 s either way.
std::string IssuedAt(Rig& rig, std::int64_t offset) {
  Request request = rig.Good();
  request.issued_at += offset;
  return rig.Signed(request);
}

// Each case spoils one thing in a request that is otherwise good, so the reason cannot come from
// another check. Where a request names some doors that are allowed and one that is not, the whole
// of it is refused. Only payloads that are not a JSON object, or are too large, are answered
// without a client's name.
const BadCase kBadCases[] = {
    {"NotJson", "malformed", [](Rig&) { return std::string("{\"v\": 1, "); }, ""},
    {"NotAnObject", "malformed", [](Rig&) { return std::string("[1, 2]"); }, ""},
    {"TooLarge", "too_large",
     [](Rig& rig) {
       return rig.Signed(rig.Good("door.open", R"({"doors": [17], "pad": ")" + std::string(5000, 'x') + "\"}"));
     },
     ""},
    {"UnknownOperation", "unknown_operation", [](Rig& rig) { return rig.Signed(rig.Good("door.smash", "{}")); }},
    {"IssuedAtNotAText", "bad_field",
     [](Rig& rig) { return Rig::Edited(rig.Signed(rig.Good()), "issued_at", Json::Value(1800000000)); }},
    {"NoId", "bad_field", [](Rig& rig) { return Rig::Edited(rig.Signed(rig.Good()), "id", Json::Value()); }},
    {"NoSignature", "bad_field", [](Rig& rig) { return Rig::Edited(rig.Signed(rig.Good()), "sig", Json::Value()); }},
    {"SignatureOverOtherBytes", "bad_signature", OtherBytes},
    {"UnknownClient", "unknown_client", Stranger, "stranger"},
    {"WrongSite", "wrong_site",
     [](Rig& rig) {
       // Changed before signing: the client really did sign a request for another site.
       Request request = rig.Good();
       request.site = "south-2";
       return rig.Signed(request);
     }},
    {"IssuedTooEarly", "stale", [](Rig& rig) { return IssuedAt(rig, -90); }},
    {"IssuedTooLate", "stale", [](Rig& rig) { return IssuedAt(rig, 90); }},
    {"OperationNotGranted", "not_allowed",
     [](Rig& rig) { return rig.Signed(rig.Good("cards.status", R"({"doors": [17]})")); }},
    {"DoorNotGranted", "not_allowed",
     [](Rig& rig) { return rig.Signed(rig.Good("door.open", R"({"doors": [17, 19]})")); }},
    {"DoorThatDoesNotExist", "bad_field",
     [](Rig& rig) { return rig.Signed(rig.Good("door.open", R"({"doors": [17, 99]})")); }},
    {"ArgumentOfTheWrongType", "bad_field",
     [](Rig& rig) { return rig.Signed(rig.Good("door.open", R"({"doors": "17"})")); }},
    {"ClockUntrusted", "clock_untrusted",
     [](Rig& rig) {
       // The lock ends when this function returns, before Send() hands the payload over. Good()
       // and Signed() do not take `mutex_`, so they may be called under it.
       std::lock_guard<std::mutex> lock(rig.mutex_);
       rig.doubt_ = "no time source has confirmed the clock";
       return rig.Signed(rig.Good());
     }},
};

class RemoteCommandsRefusal : public ::testing::TestWithParam<BadCase> {};

// Follows one refusal through each place where it has to show: the operations untouched, one
// signed reply, one audit entry in the database, one signed audit message, and the figures.
TEST_P(RemoteCommandsRefusal, RunsNothingAndIsAuditedAndAnsweredSigned) {
  const BadCase& c = GetParam();
  Rig rig;
  rig.Start();
  const Reply reply = rig.Send(c.payload(rig));
  EXPECT_TRUE(rig.operations_.Calls().empty());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.outcome, "refused");
  EXPECT_EQ(reply.reason, c.reason) << reply.text;
  EXPECT_FALSE(reply.text.empty());
  EXPECT_EQ(reply.site, "north-7");
  EXPECT_EQ(reply.client, c.client);
  const std::vector<Message> replies = rig.Published("reply/");
  ASSERT_EQ(replies.size(), 1u);
  // With no readable client the last level of the topic is "-", and the audit entry's user is
  // "remote -".
  EXPECT_EQ(replies[0].topic, "qelhost/north-7/reply/" + (c.client.empty() ? std::string("-") : c.client));

  // Read straight after the reply without waiting, so this also needs the entry to be stored
  // before the reply goes out.
  const std::vector<qelhost::AuditEntry> audit = rig.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].user, "remote " + (c.client.empty() ? std::string("-") : c.client));
  EXPECT_EQ(audit[0].outcome, "refused: " + c.reason);
  EXPECT_THAT(audit[0].details, ::testing::HasSubstr(reply.text));
  const std::vector<Message> audited = rig.Published("audit");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_TRUE(remote::VerifyAudit(audited[0].payload, *rig.unit_key_));

  const remote::RemoteFigures figures = rig.commands_->Figures();
  EXPECT_EQ(figures.received, 1u);
  EXPECT_EQ(figures.refused, 1u);
  EXPECT_EQ(figures.accepted, 0u);
  // For example "central-1: stale", or "-: malformed" when no client could be read.
  EXPECT_THAT(figures.last_refusal, ::testing::StartsWith((c.client.empty() ? "-" : c.client) + ": " + c.reason));
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryReason, RemoteCommandsRefusal, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(RemoteCommands, AGoodRequestRunsOnceWithTheGrantedDoorsAndIsAnsweredDone) {
  Rig rig;
  rig.Start();
  const Reply reply = rig.Send(rig.Signed(rig.Good("cards.sync", R"({"doors": "all", "wait_s": 5})")));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.outcome, "done");
  EXPECT_EQ(reply.client, "central-1");
  EXPECT_EQ(reply.id, "req-1");
  EXPECT_EQ(reply.result["opened"].asUInt(), 2u);
  const std::vector<Call> calls = rig.operations_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "cards.sync");
  EXPECT_EQ(calls[0].user, "remote central-1");
  EXPECT_EQ(calls[0].doors, (std::vector<unsigned int>{17, 18}));  // "all" narrowed to the grant

  // The doors are given out of order. The entry lists them as 17,18 and takes the first of these,
  // 17, as its data id.
  rig.Send(rig.Signed(rig.Good("door.open", R"({"doors": [18, 17]})")));
  const std::vector<qelhost::AuditEntry> audit = rig.Audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "remote cards.sync");
  // The entry says what was asked for, "all", not the two doors it was narrowed to.
  EXPECT_EQ(audit[0].details, "request req-1; doors all");
  EXPECT_EQ(audit[0].outcome, "done");
  EXPECT_EQ(audit[1].action, "remote door.open");
  EXPECT_EQ(audit[1].data_id, 17u);
  EXPECT_EQ(audit[1].details, "request req-2; doors 17,18");
  const std::vector<Message> audited = rig.Published("audit");
  ASSERT_EQ(audited.size(), 2u);
  const Json::Value message = Rig::Parse(audited[1].payload);
  EXPECT_EQ(message["user"].asString(), "remote central-1");
  EXPECT_EQ(message["outcome"].asString(), "done");
  EXPECT_EQ(message["site"].asString(), "north-7");
  // The published message and the stored entry have to carry the same time, so that one can be
  // matched to the other.
  EXPECT_EQ(message["time"].asString(), audit[1].time);
  EXPECT_EQ(rig.commands_->Figures().accepted, 2u);
}

TEST(RemoteCommands, ARequestThatCannotBeCarriedOutIsAnsweredFailedWithWhy) {
  Rig rig;
  rig.Start();
  rig.operations_.fail = true;
  const Reply reply = rig.Send(rig.Signed(rig.Good()));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.outcome, "failed");
  EXPECT_EQ(reply.text, "the card ledger cannot be opened");
  const std::vector<qelhost::AuditEntry> audit = rig.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].outcome, "failed");
  EXPECT_EQ(audit[0].details, "request req-1; doors 17; the card ledger cannot be opened");
  // "Accepted" counts requests that passed the checks, so one that failed while running is among
  // them.
  EXPECT_EQ(rig.commands_->Figures().accepted, 1u);
}

TEST(RemoteCommands, AResultThatCannotBeSignedIsStillAnsweredFailedWithWhy) {
  Rig rig;
  rig.Start();
  rig.operations_.fraction = true;
  const Reply reply = rig.Send(rig.Signed(rig.Good()));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.outcome, "failed");
  EXPECT_NE(reply.text.find("carried out (done), but its result cannot be signed"), std::string::npos) << reply.text;
  EXPECT_TRUE(reply.result.empty());
  // The operation did run, once. Only the reply is "failed", with the result left out and the text
  // saying that the work was done.
  EXPECT_EQ(rig.operations_.Calls().size(), 1u);
}

TEST(RemoteCommands, TheSameRequestAgainIsReplayedAlsoAfterARestart) {
  Rig rig;
  rig.Start();
  const std::string payload = rig.Signed(rig.Good());
  EXPECT_EQ(rig.Send(payload).outcome, "done");
  EXPECT_EQ(rig.Send(payload).reason, "replayed");
  rig.Restart();
  // The new service has nothing in memory of the first one, so the id must have been kept in the
  // database.
  EXPECT_EQ(rig.Send(payload).reason, "replayed");
  EXPECT_EQ(rig.operations_.Calls().size(), 1u);
  // One entry for the run and one for each of the two replays.
  EXPECT_EQ(rig.Audit().size(), 3u);
}

TEST(RemoteCommands, AReloadThatRemovesAClientRefusesItFromThenOn) {
  Rig rig;
  rig.Start();
  EXPECT_EQ(rig.Send(rig.Signed(rig.Good())).outcome, "done");
  remote::RemoteConfig without = rig.config_;
  without.clients.clear();
  rig.commands_->Reconfigure(without);
  EXPECT_EQ(rig.Send(rig.Signed(rig.Good())).reason, "unknown_client");
  EXPECT_EQ(rig.operations_.Calls().size(), 1u);

  // A reload naming a client without a key file keeps the set running.
  remote::RemoteConfig missing = rig.config_;
  // This set names central-1 again besides the client without a key. Since central-1 is still
  // unknown below, nothing of a reload that fails may take effect.
  missing.clients["nobody-here"] = missing.clients.at("central-1");
  EXPECT_THROW(rig.commands_->Reconfigure(missing), remote::RemoteConfigError);
  EXPECT_EQ(rig.Send(rig.Signed(rig.Good())).reason, "unknown_client");

  // A client added with its key is taken from the reload on.
  const remote::PrivateKey second = remote::PrivateKey::Generate();
  // The key file has to be in the folder before Reconfigure(), which throws for a client without
  // one.
  second.Write(rig.dir_.File("central-2.key"), rig.dir_.File("clients/central-2.pub"));
  remote::RemoteConfig added = without;
  added.clients["central-2"] = rig.config_.clients.at("central-1");
  rig.commands_->Reconfigure(added);
  Request request = rig.Good();
  request.client = "central-2";
  EXPECT_EQ(rig.Send(remote::SignRequest(request, second)).outcome, "done");
  EXPECT_EQ(rig.operations_.Calls().back().user, "remote central-2");
}

TEST(RemoteCommands, AClientOverItsRateIsRefusedAndAFloodOfStrangersIsDroppedUnanswered) {
  Rig rig;
  // A bucket holds one minute's worth, so at 1 a minute the first request empties it and the next
  // one is refused.
  rig.config_.clients.at("central-1").rate_per_minute = 1;
  rig.Start();
  EXPECT_EQ(rig.Send(rig.Signed(rig.Good())).outcome, "done");
  EXPECT_EQ(rig.Send(rig.Signed(rig.Good())).reason, "rate_limited");

  // The refusal above took one of the strangers' shared tokens.
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; ++i) rig.commands_->Received("not json");
  ASSERT_TRUE(WaitUntil([&] {
    const remote::RemoteFigures f = rig.commands_->Figures();
    // The 100 payloads of the flood and the two requests before it: 102 messages, each counted
    // once as refused, dropped or accepted.
    return f.refused + f.dropped + f.accepted == kFlood + 2;
  }));
  // The shared bucket refills a token a second: a slow machine may answer one or two more.
  const remote::RemoteFigures figures = rig.commands_->Figures();
  EXPECT_GE(figures.refused, static_cast<std::uint64_t>(remote::RateLimits::kUnknownPerMinute));
  EXPECT_LE(figures.refused, static_cast<std::uint64_t>(remote::RateLimits::kUnknownPerMinute) + 5);
  // With 60 shared tokens, one of them spent above, 59 of the flood are answered and 41 dropped.
  // The 5 leaves room for tokens refilled meanwhile, so at least 35 are dropped.
  EXPECT_GE(figures.dropped, static_cast<std::uint64_t>(kFlood - remote::RateLimits::kUnknownPerMinute - 5));
  // The 1 is the request that was carried out. Dropped messages leave neither an audit entry nor a
  // reply.
  EXPECT_EQ(rig.Audit().size(), 1u + figures.refused);
  EXPECT_EQ(rig.Replies().size(), 1u + figures.refused);
  EXPECT_EQ(rig.operations_.Calls().size(), 1u);
  // Taken only now, because Replies() above locks the same mutex. One log line has to stand for
  // all the drops, not one for each.
  std::lock_guard<std::mutex> lock(rig.mutex_);
  EXPECT_THAT(rig.logged_, ::testing::ElementsAre(::testing::HasSubstr("message(s) dropped unanswered")));
}

TEST(RemoteCommands, ALongRequestLeavesRoomForOthersUpToTheMostAtOnce) {
  Rig rig;
  rig.Start();
  rig.operations_.hold = true;
  for (int i = 0; i < 4; ++i) rig.commands_->Received(rig.Signed(rig.Good()));
  // All four must be inside Run() before the fifth is sent, or it might still find a free place.
  ASSERT_TRUE(WaitUntil([&] { return rig.operations_.Calls().size() == 4; }));
  const Reply busy = rig.Send(rig.Signed(rig.Good()));
  EXPECT_EQ(busy.reason, "unavailable");
  rig.operations_.Release();
  // The four released requests and the one refused as busy, which is told apart by its id below.
  ASSERT_TRUE(WaitUntil([&] { return rig.Replies().size() == 5; }));
  for (const Reply& reply : rig.Replies()) {
    if (reply.id != busy.id) {
      EXPECT_EQ(reply.outcome, "done");
    }
  }
  EXPECT_EQ(rig.operations_.Calls().size(), 4u);
}

TEST(RemoteCommands, AStopWhileARequestWaitsAnswersItFailed) {
  Rig rig;
  rig.Start();
  rig.operations_.hold = true;
  rig.commands_->Received(rig.Signed(rig.Good()));
  ASSERT_TRUE(WaitUntil([&] { return rig.operations_.Calls().size() == 1; }));
  // The replies are read right after this without waiting, so Stop() must not return before the
  // waiting request has been answered and audited.
  rig.commands_->Stop();
  const std::vector<Reply> replies = rig.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].outcome, "failed");
  EXPECT_FALSE(replies[0].text.empty());
  ASSERT_EQ(rig.Audit().size(), 1u);
  EXPECT_EQ(rig.Audit()[0].outcome, "failed");
  rig.commands_->Stop();  // twice
  // After a stop a good request is only counted as dropped: it gets no reply and does not run.
  rig.commands_->Received(rig.Signed(rig.Good()));
  EXPECT_EQ(rig.commands_->Figures().dropped, 1u);
}

TEST(RemoteCommands, ARequestIdsDatabaseFaultRefusesTheRequestUnavailable) {
  Rig rig;
  rig.Start();
  // Takes the table away under the running service, so the fault comes up while a request is
  // handled and not at the start. A request whose id cannot be looked up or kept must not run, as
  // a replay of it could not be told.
  SQLite::Database(rig.database_, SQLite::OPEN_READWRITE).exec("DROP TABLE qelhost_remote_request");
  const Reply reply = rig.Send(rig.Signed(rig.Good()));
  EXPECT_EQ(reply.reason, "unavailable");
  EXPECT_THAT(reply.text, ::testing::HasSubstr("no such table"));
  EXPECT_TRUE(rig.operations_.Calls().empty());
}

TEST(RemoteCommands, AnUnusableKeyIsRefusedAtConstruction) {
  Rig rig;
  ::chmod(rig.config_.unit_key.c_str(), 0640);
  EXPECT_THROW(rig.Start(), remote::KeyError);
  ::chmod(rig.config_.unit_key.c_str(), 0600);
  std::filesystem::remove(rig.dir_.File("clients/central-1.pub"));
  EXPECT_THROW(rig.Start(), remote::RemoteConfigError);
}

// Builds the entries directly, without a service. What could not be read shows as "-" in the user
// and the request id, and as 0 in the numbers.
TEST(RemoteAuditEntry, SaysWhoWhatWhereAndHowAsFarAsTheRequestCouldBeRead) {
  remote::RequestFacts unread;
  unread.outcome = "refused: malformed";
  unread.text = "not JSON";
  const qelhost::AuditEntry nobody = remote::RequestAuditEntry(unread);
  EXPECT_EQ(nobody.user, "remote -");
  EXPECT_EQ(nobody.action, "remote request");
  EXPECT_EQ(nobody.data_id, 0u);
  EXPECT_EQ(nobody.card_id, 0);
  EXPECT_EQ(nobody.details, "request -; not JSON");
  EXPECT_EQ(nobody.outcome, "refused: malformed");

  remote::RequestFacts one;
  one.client = "central-1";
  one.id = "r1";
  one.op = "cards.delete";
  one.doors = {17, 18};
  one.cards = {42};
  one.outcome = "partial";
  const qelhost::AuditEntry single = remote::RequestAuditEntry(one);
  EXPECT_EQ(single.user, "remote central-1");
  EXPECT_EQ(single.action, "remote cards.delete");
  EXPECT_EQ(single.data_id, 17u);
  // The card has a field of its own only when there is exactly one; with 25 cards, below, the
  // field is 0.
  EXPECT_EQ(single.card_id, 42);
  EXPECT_EQ(single.details, "request r1; doors 17,18; cards 42");

  remote::RequestFacts many = one;
  many.all_doors = true;
  many.doors.clear();
  many.cards.clear();
  // 25 cards against a list that stops after ten: the details end in "and 15 more".
  for (std::int64_t card = 1; card <= 25; ++card) many.cards.push_back(card);
  const qelhost::AuditEntry listed = remote::RequestAuditEntry(many);
  EXPECT_EQ(listed.card_id, 0);
  EXPECT_EQ(listed.details, "request r1; doors all; cards 1,2,3,4,5,6,7,8,9,10 and 15 more");
}

}  // namespace remote_commands_test
