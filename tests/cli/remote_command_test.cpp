// `qelhost remote`: its key pairs, what it refuses before sending anything,
// which replies it takes, and one whole request through a real mosquitto to
// a stand-in unit that checks the request's signature and answers signed.
#include <mosquitto.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "cli/remote_command.h"
#include "cli/remote_reply.h"
#include "host/compact_json.h"
#include "remote/operation_args.h"
#include "remote/remote_protocol.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace remote_command_test {

using qelhost::RemoteOptions;

// Gives a file's permission bits in a form that compares directly with octal literals such as
// 0600. A failed stat is recorded as a failure but does not end the test; the zeroed struct then
// gives a defined value.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // st_mode also carries the file type: a regular file of mode 0600 has 0100600 there, and the
  // mask leaves 0600.
  return st.st_mode & 07777;
}

// Creates or truncates the file, then sets the mode explicitly, because the mode a new file gets
// from the stream depends on the process umask.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes or a reader opens the file.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A client's and a unit's key pairs in a folder, and options that name them.
struct Keys {
  TempDir dir;
  remote::PrivateKey client = remote::PrivateKey::Generate();
  remote::PrivateKey unit = remote::PrivateKey::Generate();
  // Both halves of both pairs are on disk before a test runs, so a test can hand over a file name
  // or use the key objects directly.
  Keys() {
    client.Write(dir.File("central-1.key"), dir.File("central-1.key.pub"));
    unit.Write(dir.File("unit.key"), dir.File("unit.key.pub"));
  }
  // Builds options that are right in every field; tests then spoil or adjust single fields. They
  // name the client's private key and the unit's public one, since the client signs requests and
  // checks replies.
  RemoteOptions Options(int port, const std::string& operation, std::vector<std::string> words = {}) const {
    RemoteOptions o;
    o.broker = "127.0.0.1:" + std::to_string(port);
    // StandInUnit's topics and the reply tests repeat this site literally, and the reply topic
    // expected on stderr repeats the client too. A change here must be made there as well, or
    // requests go to a topic the unit is not subscribed to.
    o.site = "north-7";
    o.client = "central-1";
    o.key = dir.File("central-1.key");
    o.unit_key = dir.File("unit.key.pub");
    o.operation = operation;
    o.words = std::move(words);
    return o;
  }
};

struct Outcome {
  // Starts at -1 so that an Outcome nobody filled cannot pass for exit code 0.
  int status = -1;
  std::string out, err;
};

// Runs the request inside the test process and blocks until it has a status. Output and errors go
// to separate streams, so a test can demand that one of them stays empty.
Outcome Request(const RemoteOptions& options) {
  std::ostringstream out, err;
  Outcome run;
  run.status = qelhost::RemoteRequest(options, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Three calls work on one path in order: the first creates the pair, the second must refuse it,
// the third may replace it. The fingerprint from the first call is the yardstick for the other
// two.
TEST(RemoteKeygen, WritesAPairWithItsModesAndRefusesToOverwriteIt) {
  TempDir dir;
  const std::string file = dir.File("commands/unit.key");
  std::ostringstream out, err;
  ASSERT_EQ(qelhost::RemoteKeygen({file, /*unit=*/true, /*replace=*/false}, out, err), 0) << err.str();
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file + ".pub"), 0644u);
  const std::string fingerprint = remote::PublicKey::FromFile(file + ".pub").Fingerprint();
  // The public half derived from the private file must match the .pub file, which shows that the
  // two files belong to one pair.
  EXPECT_EQ(remote::PrivateKey::FromFile(file).Public().Fingerprint(), fingerprint);
  EXPECT_NE(out.str().find("key " + fingerprint + "\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("--unit-key"), std::string::npos) << "a unit's key is what clients check with";
  EXPECT_EQ(out.str().find("PRIVATE KEY"), std::string::npos) << "nothing of the key itself is printed";

  std::ostringstream again, refused;
  // The status alone would not show that the files survived, so the fingerprint is read again from
  // disk after the refusal.
  EXPECT_EQ(qelhost::RemoteKeygen({file, true, false}, again, refused), 1);
  EXPECT_NE(refused.str().find(file), std::string::npos) << refused.str();
  EXPECT_EQ(remote::PublicKey::FromFile(file + ".pub").Fingerprint(), fingerprint) << "the pair is left as it was";

  std::ostringstream replaced, none;
  // This time the pair is a client's (unit is false), so the printed advice names the folder for
  // client keys instead of --unit-key. A changed fingerprint proves that a new key was really
  // written.
  ASSERT_EQ(qelhost::RemoteKeygen({file, false, /*replace=*/true}, replaced, none), 0) << none.str();
  EXPECT_NE(remote::PrivateKey::FromFile(file).Public().Fingerprint(), fingerprint);
  EXPECT_NE(replaced.str().find("/etc/qelhost/commands/clients/"), std::string::npos) << replaced.str();
}

// Everything wrong with the options or the files is said before anything is
// sent, naming the option or file, with exit code 2; the broker is never
// reached (its port is closed), so a fault that slipped through would show
// as "cannot connect" instead.
TEST(RemoteRequest, RefusesWrongOptionsAndFilesBeforeConnecting) {
  // Each helper file is wrong in one way only: open-password has proper content but mode 0644,
  // open.key has a strict mode but no content, and shared.key is a valid key that its group may
  // read. The refusal can then be traced to that one property.
  Keys keys;
  WriteFile(keys.dir.File("password"), "secret\n", 0600);
  WriteFile(keys.dir.File("open-password"), "secret\n", 0644);
  WriteFile(keys.dir.File("open.key"), "", 0600);
  std::filesystem::copy_file(keys.dir.File("central-1.key"), keys.dir.File("shared.key"));
  ::chmod(keys.dir.File("shared.key").c_str(), 0640);
  // A case spoils valid options through `change`; `message` is the text that must follow "qelhost
  // remote: " on stderr.
  struct Case {
    const char* name;
    std::function<void(RemoteOptions&)> change;
    std::string message;
  };
  // Messages that end in a colon and a space, such as "--key: ", pin only the option at fault and
  // leave the rest of the wording free.
  const std::vector<Case> cases = {
      {"no broker", [](RemoteOptions& o) { o.broker.clear(); }, "--broker is required"},
      {"a port out of range", [](RemoteOptions& o) { o.broker = "127.0.0.1:70000"; }, "--broker 127.0.0.1:70000"},
      {"no site", [](RemoteOptions& o) { o.site.clear(); }, "--site is required"},
      {"a site with a level", [](RemoteOptions& o) { o.site = "north/7"; }, "--site \"north/7\""},
      {"a client that is no name", [](RemoteOptions& o) { o.client = "central 1"; }, "--client \"central 1\""},
      {"no key", [](RemoteOptions& o) { o.key.clear(); }, "--key is required"},
      {"a key others may read", [&](RemoteOptions& o) { o.key = keys.dir.File("shared.key"); }, "--key: "},
      {"no unit key", [](RemoteOptions& o) { o.unit_key.clear(); }, "--unit-key is required"},
      {"a unit key that is none", [&](RemoteOptions& o) { o.unit_key = keys.dir.File("open.key"); }, "--unit-key: "},
      {"a certificate without its key",
       [&](RemoteOptions& o) {
         // The CA names an existing file, so neither a missing CA option nor a missing CA file can
         // be the reason for the refusal; only the absent --tls-key is left.
         o.tls_ca = keys.dir.File("unit.key.pub");
         o.tls_cert = o.tls_ca;
       },
       "--tls-cert and --tls-key go together"},
      {"a certificate without TLS", [&](RemoteOptions& o) { o.tls_cert = o.tls_key = keys.dir.File("unit.key.pub"); },
       "--tls-cert needs --tls-ca"},
      {"a CA file that is not there", [&](RemoteOptions& o) { o.tls_ca = keys.dir.File("ca.crt"); },
       "--tls-ca " + keys.dir.File("ca.crt") + ": No such file"},
      {"a password without a user", [&](RemoteOptions& o) { o.password_file = keys.dir.File("password"); },
       "--password-file needs --username"},
      {"a password others may read",
       [&](RemoteOptions& o) {
         // With a user name given, the rule that a password needs one is met, and the file's mode
         // is what remains to refuse.
         o.username = "central-1";
         o.password_file = keys.dir.File("open-password");
       },
       "--password-file " + keys.dir.File("open-password") + " has mode 0644"},
      {"an unknown operation", [](RemoteOptions& o) { o.operation = "door.close"; }, "OPERATION \"door.close\""},
      {"door.open without a door", [](RemoteOptions& o) { o.operation = "door.open"; }, "door.open: needs"},
      {"a door that is no data id",
       [](RemoteOptions& o) {
         // The first door is valid and the second is not, so checking only the first word would
         // let this through. The message quotes the word at fault.
         o.operation = "door.open";
         o.words = {"17", "front"};
       },
       "door.open: \"front\" is not a door's data id"},
      {"--doors where it means nothing",
       [](RemoteOptions& o) {
         // The list itself is valid; it is refused because door.open takes its doors as plain
         // words.
         o.operation = "door.open";
         o.words = {"17"};
         o.doors = "17";
       },
       "--doors: only for cards.delete and cards.sync"},
      {"a card id that is none",
       [](RemoteOptions& o) {
         // A parser that stops at the first non-digit would read 12 here; the whole word has to be
         // a number.
         o.operation = "cards.delete";
         o.words = {"12a"};
       },
       "cards.delete: \"12a\" is not a card id"},
      {"a card id beyond 64 bits",
       [](RemoteOptions& o) {
         // This is 2^63, one more than a signed 64-bit integer holds. The largest value that fits
         // is accepted in BuildsEachOperationsArguments.
         o.operation = "cards.delete";
         o.words = {"9223372036854775808"};
       },
       "cards.delete: \"9223372036854775808\" is not a card id"},
      {"a wrong --doors list",
       [](RemoteOptions& o) {
         // Splitting at the commas gives "17", "" and "18"; the empty middle part is an error and
         // is not skipped.
         o.operation = "cards.delete";
         o.words = {"12"};
         o.doors = "17,,18";
       },
       "--doors: \"\" is not a door's data id"},
      {"status with arguments", [](RemoteOptions& o) { o.words = {"17"}; }, "status: takes no arguments"},
  };
  for (const Case& c : cases) {
    // Options are built anew for each case, so one case's change cannot leak into the next. Port 1
    // is the closed port.
    RemoteOptions options = keys.Options(1, "status");
    c.change(options);
    const Outcome run = Request(options);
    // A broker that cannot be reached gives this same status, as the last request of this test
    // shows, so the message check below is what tells the two apart.
    EXPECT_EQ(run.status, qelhost::kRemoteUsage) << c.name;
    EXPECT_NE(run.err.find("qelhost remote: " + c.message), std::string::npos) << c.name << ": " << run.err;
    // "secret" is the content of both password files; it must not turn up in an error message.
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
  // The same options, right: only now is the broker tried.
  const Outcome right = Request(keys.Options(1, "status"));
  // The status equals that of the refused cases; the broker's address in the message shows that
  // the checks were passed and a connection was tried.
  EXPECT_EQ(right.status, qelhost::kRemoteUsage);
  EXPECT_NE(right.err.find("broker 127.0.0.1:1"), std::string::npos) << right.err;
}

// A cards.put file is checked line by line as the unit would check its
// cards; a fault is told with the file's own line, blank lines counted.
TEST(RemoteRequest, RefusesACardsFileWithTheLineAtFault) {
  // RemoteArgs is called directly, so these cases need neither keys nor a broker.
  TempDir dir;
  const std::string good = R"({"card_id": 1, "card_number": "1234567", "end_date": "2027-12-31", "doors": [17]})";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "qelhost remote: "; FILE stands for the file's name
  };
  const std::vector<Case> cases = {
      {"not JSON", good + "\n{\"card_id\": 2,\n", "FILE:2: not JSON"},
      {"not an object", good + "\n\n[1, 2]\n", "FILE:3: not a card object"},
      {"a wrong field", good + "\n\n" + R"({"card_id": "two", "card_number": "1", "end_date": "2027-12-31"})" + "\n",
       "FILE:3: card_id"},
      {"an unknown field", "\n" + good.substr(0, good.size() - 1) + R"(, "colour": "red"})" + "\n", "FILE:2: "},
      {"no card", "\n \n", "cards.put: FILE holds no card"},
  };
  for (const Case& c : cases) {
    // The case's index in the vector, found by pointer subtraction, gives each case a file of its
    // own.
    const std::string file = dir.File(std::string("cards-") + std::to_string(&c - cases.data()) + ".jsonl");
    WriteFile(file, c.text);
    RemoteOptions options;
    options.operation = "cards.put";
    options.words = {file};
    std::string message = c.message;
    // The path is known only at run time. Each message must contain FILE: without it find gives
    // npos, and replace throws std::out_of_range.
    message.replace(message.find("FILE"), 4, file);
    try {
      qelhost::RemoteArgs(options);
      // Reached only if RemoteArgs did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << c.name << ": taken";
    } catch (const qelhost::RemoteUsageError& e) {
      // rfind with position 0 can match only at the start, so this is a "starts with" test; text
      // after the expected part is free.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << c.name << ": " << e.what();
    }
  }
  RemoteOptions missing;
  missing.operation = "cards.put";
  missing.words = {dir.File("none.jsonl")};
  // A file that cannot be opened is reported by the same exception type as a file with a wrong
  // line.
  EXPECT_THROW(qelhost::RemoteArgs(missing), qelhost::RemoteUsageError);

  // A good file: every card, and the unit asked to answer 10 s before the
  // client stops waiting.
  const std::string file = dir.File("good.jsonl");
  WriteFile(file, good + "\n\n" + R"({"card_id": 2, "card_number": "7", "end_date": "2027-12-31", "doors": "all"})");
  RemoteOptions options;
  options.operation = "cards.put";
  options.words = {file};
  options.wait_s = 40;
  const Json::Value args = qelhost::RemoteArgs(options);
  // The blank line between the two cards adds no entry.
  EXPECT_EQ(args["cards"].size(), 2u);
  EXPECT_EQ(args["wait_s"].asInt(), 30);
}

TEST(RemoteRequest, BuildsEachOperationsArguments) {
  // Compares the complete JSON text, so a missing member, an extra one or a number sent as text
  // would fail.
  auto args = [](const std::string& op, std::vector<std::string> words, const std::string& doors = "") {
    RemoteOptions o;
    o.operation = op;
    o.words = std::move(words);
    o.doors = doors;
    // Ten seconds less than 5 would be negative; the expected wait_s of 0 shows that the
    // subtraction stops at zero.
    o.wait_s = 5;
    return CompactJson(qelhost::RemoteArgs(o));
  };
  EXPECT_EQ(args("door.open", {"17", "18"}), R"({"doors":[17,18]})");
  // The --doors list is repeated in each card. Without the option, as in the next check, the
  // "doors" member is left out altogether, not sent as an empty list.
  EXPECT_EQ(args("cards.delete", {"5", "6"}, "17,18"),
            R"({"cards":[{"card_id":5,"doors":[17,18]},{"card_id":6,"doors":[17,18]}],"wait_s":0})");
  EXPECT_EQ(args("cards.delete", {"5"}), R"({"cards":[{"card_id":5}],"wait_s":0})");
  // The largest signed 64-bit id must come out digit for digit; a detour through a double would
  // round it.
  EXPECT_EQ(args("cards.delete", {"9223372036854775807"}), R"({"cards":[{"card_id":9223372036854775807}],"wait_s":0})");
  EXPECT_EQ(args("cards.sync", {}), R"({"wait_s":0})");
  // For cards.sync the doors given as words and those from --doors end up in one list, words
  // first.
  EXPECT_EQ(args("cards.sync", {"17"}, "18"), R"({"doors":[17,18],"wait_s":0})");
  EXPECT_EQ(args("cards.status", {"18"}), R"({"doors":[18]})");
  // An operation without arguments sends an empty object, not null.
  EXPECT_EQ(args("status", {}), "{}");
}

// A reply that says "done" to `id`.
remote::Reply DoneReply(const std::string& site, const std::string& client, const std::string& id) {
  remote::Reply reply;
  reply.site = site;
  reply.client = client;
  reply.id = id;
  reply.replied_at = 1798800000;
  reply.ok = true;
  reply.outcome = "done";
  return reply;
}

// Signs correctly whatever the id, site and client are. A reply meant for somebody else is
// therefore still authentic, which lets the tests separate kOther from kForged.
std::string SignedReply(const remote::PrivateKey& key, const std::string& id, const std::string& site = "north-7",
                        const std::string& client = "central-1") {
  return remote::SignReply(DoneReply(site, client, id), key);
}

TEST(RemoteReply, TakesOnlyTheUnitsSignedReplyToItsOwnRequest) {
  const remote::PrivateKey unit = remote::PrivateKey::Generate();
  const remote::PrivateKey other = remote::PrivateKey::Generate();
  const std::string good = SignedReply(unit, "r-1");
  std::string tampered = good;
  // Both texts are six characters and the JSON stays well formed with its old signature, so only
  // verifying the signature can reveal the change.
  tampered.replace(tampered.find("\"done\""), 6, "\"fine\"");
  struct Case {
    const char* name;
    std::string payload;
    qelhost::ReplyCheck::Verdict verdict;
  };
  // A payload whose signature does not hold, or that cannot be parsed, is kForged. One that the
  // unit did sign but that names another id, site or client is kOther.
  const std::vector<Case> cases = {
      {"the unit's reply", good, qelhost::ReplyCheck::kOurs},
      {"signed by another key", SignedReply(other, "r-1"), qelhost::ReplyCheck::kForged},
      {"changed after signing", tampered, qelhost::ReplyCheck::kForged},
      {"not JSON", "{\"v\": 1,", qelhost::ReplyCheck::kForged},
      {"another request's", SignedReply(unit, "r-2"), qelhost::ReplyCheck::kOther},
      {"another site's", SignedReply(unit, "r-1", "south-2"), qelhost::ReplyCheck::kOther},
      {"another client's", SignedReply(unit, "r-1", "north-7", "central-2"), qelhost::ReplyCheck::kOther},
  };
  for (const Case& c : cases) {
    const qelhost::ReplyCheck check = qelhost::CheckReply(c.payload, unit.Public(), "north-7", "central-1", "r-1");
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    // Callers may use `reply` only with kOurs, and `error` is filled only for kForged; kOther
    // carries neither.
    EXPECT_EQ(check.reply.has_value(), c.verdict == qelhost::ReplyCheck::kOurs) << c.name;
    EXPECT_EQ(check.error.empty(), c.verdict != qelhost::ReplyCheck::kForged) << c.name;
  }
}

TEST(RemoteReply, PrintsTheOutcomeAndEachDoorAndGivesItsExitCode) {
  // Puts the exit status on a line before the printed text, so one string comparison covers both:
  // "3\npartial\n..." is status 3 with output starting at "partial".
  auto printed = [](remote::Reply reply, bool json = false) {
    std::ostringstream out;
    const int status = qelhost::PrintReply(reply, json, out);
    return std::to_string(status) + "\n" + out.str();
  };
  remote::Reply reply;
  reply.ok = true;
  reply.outcome = "partial";
  std::istringstream(R"({"doors": [{"data_id": 17, "outcome": "acknowledged", "waited_ms": 130},
                                   {"data_id": 18, "outcome": "offline", "waited_ms": 3000}]})") >>
      reply.result;
  EXPECT_EQ(printed(reply), "3\npartial\ndoor 17: acknowledged, waited_ms 130\ndoor 18: offline, waited_ms 3000\n");

  reply.outcome = "done";
  // Parsing replaces the whole result, so the doors of the previous reply do not show up in this
  // output.
  std::istringstream(R"({"cards": [{"card_id": 1, "doors": [{"data_id": 17, "state": "acknowledged"},
                                                             {"data_id": 18, "state": "acknowledged"}]}],
                         "changed": 1})") >>
      reply.result;
  EXPECT_EQ(printed(reply), "0\ndone\ncard 1: door 17 acknowledged, door 18 acknowledged\nchanged: 1\n");

  remote::Reply refused;
  refused.outcome = "refused";
  refused.reason = "stale";
  refused.text = "issued 75 s before the unit's clock; the window is 60 s";
  EXPECT_EQ(printed(refused), "1\nrefused: stale: issued 75 s before the unit's clock; the window is 60 s\n");

  remote::Reply failed;
  // ok is true here and the exit code is still 1: the outcome decides it, not ok.
  failed.ok = true;
  failed.outcome = "failed";
  failed.text = "the card file was refused";
  std::istringstream(R"({"errors": [{"line": 2, "field": "end_date", "message": "not a date"}]})") >> failed.result;
  EXPECT_EQ(printed(failed), "1\nfailed: the card file was refused\nerror: line 2: end_date: not a date\n");

  const std::string json = printed(refused, true);
  // The first two characters are the status and its newline added by `printed`; what follows them
  // is the JSON.
  EXPECT_EQ(json.substr(0, 2), "1\n");
  Json::Value object;
  std::istringstream(json.substr(2)) >> object;
  EXPECT_EQ(object["reason"].asString(), "stale");
  // One newline belongs to the status line and one ends the JSON, so a total of two means the
  // object was not spread over several lines.
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 2) << "one line";
}

// A unit's part of the exchange: subscribed to its request topic, it checks
// each request's signature with the client's key and answers with what
// `answer` makes of it, each payload on the client's reply topic.
class StandInUnit {
 public:
  using Answer = std::function<std::vector<std::string>(const remote::Request&)>;
  // The callbacks are installed before connecting, and the network thread starts last. By the time
  // a callback can run, the key, the answer function and the client handle are in place.
  StandInUnit(int port, remote::PublicKey client_key, Answer answer)
      : client_key_(std::move(client_key)), answer_(std::move(answer)) {
    mosquitto_lib_init();
    // Passing `this` as user data is what lets the callbacks, which are plain C function pointers
    // without captures, find their object again.
    mosq_ = mosquitto_new("stand-in-unit", true, this);
    // Subscribing waits until the broker has accepted the connection (rc 0).
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, remote::RequestTopic("qelhost", "north-7").c_str(), 1);
    });
    // The flag is set on the broker's acknowledgement, not when the subscription is sent. Tests
    // wait for it, because a request published earlier could miss the unit.
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* unit = static_cast<StandInUnit*>(self);
      std::lock_guard<std::mutex> lock(unit->mutex_);
      unit->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, &StandInUnit::OnMessage);
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  // The order matters: disconnecting lets the network loop end, the unforced stop then waits for
  // its thread, and only after that is the handle freed. No callback can then run on a destroyed
  // object.
  ~StandInUnit() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool Subscribed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribed_;
  }
  // Returns a copy made under the lock, so the test can inspect it while the network thread may
  // still append.
  std::vector<remote::Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Runs on mosquitto's network thread. A request that does not parse or whose signature does not
  // verify is dropped without a record or an answer, so each entry in Requests() is proof of a
  // valid signature.
  static void OnMessage(mosquitto* m, void* self, const mosquitto_message* message) {
    auto* unit = static_cast<StandInUnit*>(self);
    // The payload is built from its explicit length and does not rely on a terminating zero.
    const std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
    const remote::ParsedRequest parsed = remote::ParseRequest(payload, 262144);
    if (!parsed.request ||
        !unit->client_key_.Verify(remote::RequestSignedBytes(*parsed.request), parsed.request->signature)) {
      return;
    }
    {
      // The lock covers only the append and is released before answer_ runs and the replies are
      // published.
      std::lock_guard<std::mutex> lock(unit->mutex_);
      unit->requests_.push_back(*parsed.request);
    }
    const std::string topic = remote::ReplyTopic("qelhost", "north-7", parsed.request->client);
    // Replies go out in the order of the vector, which the tests use to put forged or stray
    // replies ahead of the genuine one. They are not retained, so a later subscriber does not get
    // them.
    for (const std::string& reply : unit->answer_(*parsed.request)) {
      mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(reply.size()), reply.data(), 1, false);
    }
  }

  remote::PublicKey client_key_;
  Answer answer_;
  mosquitto* mosq_ = nullptr;
  // Guards subscribed_ and requests_, which the network thread writes and the test thread reads.
  // The other members are set before that thread starts.
  std::mutex mutex_;
  bool subscribed_ = false;
  std::vector<remote::Request> requests_;
};

// A broker on loopback, the keys, and a key that is not the unit's.
class RemoteRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so Start is not called, and the test body does not run either.
    if (!MqttBroker::Available()) GTEST_SKIP() << "no /usr/sbin/mosquitto";
    broker_.Start();
  }
  Keys keys_;
  // Must be declared after keys_: members are initialized in declaration order, and this
  // initializer reads the path of the folder in keys_.
  MqttBroker broker_{keys_.dir.path()};
  // A complete, valid key, so its signatures are well formed and fail only because they do not
  // verify with the unit's public key.
  const remote::PrivateKey impostor_ = remote::PrivateKey::Generate();
};

TEST_F(RemoteRoundTrip, TakesOnlyTheUnitsReply) {
  Keys& keys = keys_;
  // Before the unit's own reply: a forged one, and one to another request.
  StandInUnit unit(broker_.port(), keys.client.Public(), [&](const remote::Request& request) {
    // Echoes the request's own site, client and id, so the forged copy differs from the real reply
    // in nothing but its signer.
    remote::Reply reply = DoneReply(request.site, request.client, request.id);
    std::istringstream(R"({"doors": [{"data_id": 17, "outcome": "acknowledged", "waited_ms": 130}]})") >> reply.result;
    remote::Reply stray = reply;
    stray.id = "an-earlier-request";
    return std::vector<std::string>{remote::SignReply(reply, impostor_), remote::SignReply(stray, keys.unit),
                                    remote::SignReply(reply, keys.unit)};
  });
  ASSERT_TRUE(WaitUntil([&] { return unit.Subscribed(); }));

  const Outcome run = Request(keys.Options(broker_.port(), "door.open", {"17"}));
  // Success here means the client went on listening after both unusable replies instead of
  // settling for the first message.
  EXPECT_EQ(run.status, qelhost::kRemoteDone) << run.err;
  EXPECT_EQ(run.out, "done\ndoor 17: acknowledged, waited_ms 130\n");
  EXPECT_NE(run.err.find("ignored a reply on qelhost/north-7/reply/central-1 that is not the unit's"),
            std::string::npos)
      << run.err;
  const std::vector<remote::Request> requests = unit.Requests();
  // An ASSERT, because the checks below index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, "door.open");
  EXPECT_EQ(requests[0].args["doors"][0].asUInt(), 17u);
  EXPECT_TRUE(remote::ValidRequestId(requests[0].id)) << requests[0].id;
  EXPECT_NEAR(static_cast<double>(requests[0].issued_at), static_cast<double>(std::time(nullptr)), 60.0);
}

// A unit that answers only with forgeries: the client keeps waiting for the
// real reply until its wait is over, and says what it ignored.
TEST_F(RemoteRoundTrip, AForgedReplyIsNoReply) {
  StandInUnit unit(broker_.port(), keys_.client.Public(), [&](const remote::Request& request) {
    // Site, client and id are all right, so the signature is the only reason to refuse this reply.
    return std::vector<std::string>{remote::SignReply(DoneReply(request.site, request.client, request.id), impostor_)};
  });
  ASSERT_TRUE(WaitUntil([&] { return unit.Subscribed(); }));
  RemoteOptions options = keys_.Options(broker_.port(), "status");
  // Keeps the test short, and the expected message repeats the number.
  options.wait_s = 2;
  const Outcome run = Request(options);
  EXPECT_EQ(run.status, qelhost::kRemoteNoReply) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("within 2 s (--wait); 1 forged reply ignored"), std::string::npos) << run.err;
  // The request did reach the unit and pass its signature check, so the lack of a result comes
  // from the reply alone.
  EXPECT_EQ(unit.Requests().size(), 1u);
}

}  // namespace remote_command_test
