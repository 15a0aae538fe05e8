// `qelhost cards` and `qelhost door open` against a control socket whose
// handler answers as the runner does: what each command sends, prints and
// exits with.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "cli/cards_command.h"
#include "cli/door_command.h"
#include "cli/sync_progress.h"
#include "runner/control_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::CardsOptions;
using qelhost::ControlServer;

// The stream operator of JsonCpp throws on malformed text, so a mistyped reply in a test fails
// there and does not turn into a null value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

// A runner's control socket: each command's replies in turn (the last one
// again once they run out), every request kept.
class FakeRunner {
 public:
  // The handler keeps the request before it looks for a reply, so requests without a prepared
  // answer can be checked too. It takes the lock because the test reads and adds to the same
  // containers while the server is running.
  FakeRunner()
      : server_(dir_.File("ctl.sock"), [this](const Json::Value& request, const qelhost::ControlPeer&) {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
          // Indexing the map makes an empty list for an unknown command, which then gets a reply
          // with "ok" false.
          auto& replies = replies_[request["cmd"].asString()];
          if (replies.empty()) return Parse(R"({"ok": false, "error": "unknown request"})");
          Json::Value reply = replies.front();
          // The last reply stays in the list, so a command that polls more often than the test
          // foresaw keeps getting the final state and does not run into an error.
          if (replies.size() > 1) replies.erase(replies.begin());
          return reply;
        }) {
    server_.Start();
  }
  // Calls for the same command queue up: the first reply given is the first one sent.
  void Answer(const std::string& cmd, const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[cmd].push_back(Parse(reply));
  }
  // Returns copies in the order of arrival, taken under the lock, so the caller can examine them
  // while the server goes on.
  std::vector<Json::Value> Requests(const std::string& cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> found;
    for (const Json::Value& request : requests_) {
      if (request["cmd"].asString() == cmd) found.push_back(request);
    }
    return found;
  }
  CardsOptions Options() const {
    CardsOptions options;
    options.socket = dir_.File("ctl.sock");
    // Progress is asked for every millisecond, so watching a run of several replies costs the
    // tests almost no time.
    options.progress_poll = std::chrono::milliseconds(1);
    return options;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Json::Value>> replies_;
  std::vector<Json::Value> requests_;
  // Declared last so that it is built after the containers its handler uses and destroyed before
  // them.
  ControlServer server_;
};

struct Ran {
  int code = -1;
  std::string out, err;
};

// The card commands share one signature, so a single helper can run each of them in the test
// process and capture both streams and the exit code.
Ran Cards(int (*command)(const CardsOptions&, std::ostream&, std::ostream&), const CardsOptions& options) {
  std::ostringstream out, err;
  Ran ran;
  ran.code = command(options, out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// Binary mode writes the bytes as given, so the text can be compared with what the command sends.
// The stream is a temporary and is closed before the path is returned.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.File(name), std::ios::binary) << text;
  return dir.File(name);
}

// The command leaves reading the rows to the runner: it sends the file's text unchanged along with
// the options. Warnings go to standard error in the form file:line: field and do not change the
// exit code of 0.
TEST(CardsImport, SendsTheFileItselfAndSaysWhatChanged) {
  FakeRunner runner;
  runner.Answer("cards.import",
                R"({"ok": true, "applied": true, "added": 3, "changed": 1, "removed": 0, "unchanged": 2000,
                    "warnings": [{"line": 4, "field": "card_id", "message": "above 16777215"}]})");
  const std::string text = "card_id,card_number,end_date,doors\n1234567,0012345678,2025-06-30,17;18\n";
  CardsOptions options = runner.Options();
  options.file = WriteFile(runner.dir(), "cards.csv", text);
  options.replace = true;
  options.format = "csv";
  const Ran ran = Cards(qelhost::CardsImport, options);
  EXPECT_EQ(ran.code, 0) << ran.err;
  // With 3 cards added and 1 changed there is something for the doors, so the line ends with the
  // hint to sync.
  EXPECT_EQ(ran.out, "3 added, 1 changed, 0 removed, 2000 unchanged; run `qelhost cards sync` to send them\n");
  EXPECT_EQ(ran.err, options.file + ":4: card_id: warning: above 16777215\n");
  const auto sent = runner.Requests("cards.import");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"].asString(), text);
  EXPECT_EQ(sent[0]["format"].asString(), "csv");
  EXPECT_TRUE(sent[0]["replace"].asBool());
  // Options that were not given are sent as false and not left out, so the request says in full
  // what is asked.
  EXPECT_FALSE(sent[0]["truncate"].asBool());
  EXPECT_FALSE(sent[0]["dry_run"].asBool());
}

// The closing words depend on the reply and the option: a dry run says "would be" and that nothing
// changed, even with 2 to add and 5 to remove, while a real import with all three counts at 0 says
// there is nothing to send.
TEST(CardsImport, SummaryTellsADryRunAndANoChangeApart) {
  const struct {
    bool dry_run;
    const char* reply;
    const char* printed;
  } cases[] = {
      {true, R"({"ok": true, "applied": false, "added": 2, "changed": 0, "removed": 5, "unchanged": 1})",
       "would be 2 added, 0 changed, 5 removed, 1 unchanged; nothing changed (--dry-run)\n"},
      {false, R"({"ok": true, "applied": true, "added": 0, "changed": 0, "removed": 0, "unchanged": 7})",
       "0 added, 0 changed, 0 removed, 7 unchanged; nothing to send\n"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.Answer("cards.import", c.reply);
    CardsOptions options = runner.Options();
    options.file = WriteFile(runner.dir(), "cards.jsonl", "{}\n");
    options.dry_run = c.dry_run;
    const Ran ran = Cards(qelhost::CardsImport, options);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.printed);
    EXPECT_EQ(runner.Requests("cards.import").at(0)["dry_run"].asBool(), c.dry_run);
  }
}

TEST(CardsImport, ARefusedFileNamesEveryLineAndFieldAndExits1) {
  FakeRunner runner;
  runner.Answer("cards.import", R"({"ok": false, "error": "2 error(s); nothing changed",
      "errors": [{"line": 2, "field": "end_date", "message": "not a date: 2025-13-01"},
                 {"line": 5, "field": "", "message": "3 fields, 4 wanted"}],
      "warnings": [{"line": 3, "field": "card_number", "message": "cut to 11 bytes"}]})");
  CardsOptions options = runner.Options();
  options.file = WriteFile(runner.dir(), "cards.csv", "x\n");
  const Ran ran = Cards(qelhost::CardsImport, options);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, options.file + ":2: end_date: not a date: 2025-13-01\n" + options.file +
                         ":5: 3 fields, 4 wanted\n" + options.file + ":3: card_number: warning: cut to 11 bytes\n" +
                         "qelhost cards import: 2 error(s); nothing changed\n");
}

// A file the runner could not take is refused before anything is sent:
// one too big, one whose escapes make the request too big, one that cannot
// be read.
TEST(CardsImport, AFileTheRequestCannotCarryIsRefusedUnsent) {
  FakeRunner runner;
  const std::string big = runner.dir().File("big.csv");
  // The file is created empty first because truncate needs an existing one. It then grows to one
  // byte over the limit without its contents being written out.
  ASSERT_EQ(::truncate(WriteFile(runner.dir(), "big.csv", "").c_str(), ControlServer::kMaxRequestBytes + 1), 0);
  const std::string quotes =
      WriteFile(runner.dir(), "quotes.csv", std::string(ControlServer::kMaxRequestBytes * 2 / 3, '"'));
  const struct {
    std::string file;
    const char* says;
  } cases[] = {
      {big, "import it in parts"},
      {quotes, "makes a request over the"},
      {runner.dir().File("missing.csv"), "cannot read"},
  };
  for (const auto& c : cases) {
    CardsOptions options = runner.Options();
    options.file = c.file;
    const Ran ran = Cards(qelhost::CardsImport, options);
    EXPECT_EQ(ran.code, 1) << c.file;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(c.file), std::string::npos) << ran.err;
  }
  // One runner serves all three cases, so this shows that none of them reached the socket.
  EXPECT_TRUE(runner.Requests("cards.import").empty());
}

// Covers a socket nobody listens on, a reply whose "doors" is a number and not a list, and a
// request the runner turns down. Each must end as a message under the command's name with exit 1.
TEST(CardsCommands, AnUnreachableRunnerOrAStrangeReplyExits1) {
  FakeRunner runner;
  runner.Answer("cards.status", R"({"ok": true, "doors": 5})");
  CardsOptions gone = runner.Options();
  gone.socket = runner.dir().File("nobody.sock");
  for (const CardsOptions& options : {gone, runner.Options()}) {
    const Ran ran = Cards(qelhost::CardsStatus, options);
    EXPECT_EQ(ran.code, 1);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix of the message.
    EXPECT_EQ(ran.err.rfind("qelhost cards status: ", 0), 0u) << ran.err;
  }
  // No reply was prepared for cards.diff, so the fake runner refuses it and the command prints
  // that error text as it came.
  const Ran ran = Cards(qelhost::CardsDiff, runner.Options());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "qelhost cards diff: unknown request\n");
}

// Progress replies of one door 17 run: running twice, then ended with
// `refused` and `unknown` cards.
void AnswerRun(FakeRunner& runner, int refused, int unknown) {
  runner.Answer("cards.sync", R"({"ok": true, "doors": [17], "total": 4})");
  runner.Answer("cards.progress", R"({"ok": true, "running": true, "doors": [
      {"data_id": 17, "total": 4, "done": 0, "acknowledged": 0, "refused": 0, "unknown": 0, "running": true, "seconds": 0},
      {"data_id": 99, "total": 9, "done": 0, "acknowledged": 0, "refused": 0, "unknown": 0, "running": true, "seconds": 0}]})");
  runner.Answer("cards.progress", R"({"ok": true, "running": true, "doors": [
      {"data_id": 17, "total": 4, "done": 2, "acknowledged": 2, "refused": 0, "unknown": 0, "running": true, "seconds": 60}]})");
  Json::Value last = Parse(R"({"ok": true, "running": false, "doors": [
      {"data_id": 17, "total": 4, "done": 4, "running": false, "seconds": 125}]})");
  last["doors"][0]["refused"] = refused;
  last["doors"][0]["unknown"] = unknown;
  // The three counts always add up to the total of 4: with one refused and none unknown, 3 are
  // acknowledged.
  last["doors"][0]["acknowledged"] = 4 - refused - unknown;
  runner.Answer("cards.progress", last.toStyledString());
}

// One refused or one unknown card is enough for exit 1, while a run with all four acknowledged
// gives 0. The quiet style leaves the summary as the only output, so the whole text can be
// compared.
TEST(CardsSync, WatchesItsOwnDoorsToTheEndAndExits1OnlyWhenACardFailed) {
  const struct { int refused, unknown, code; } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}};
  for (const auto& c : cases) {
    FakeRunner runner;
    AnswerRun(runner, c.refused, c.unknown);
    CardsOptions options = runner.Options();
    options.door = 17;
    options.progress = qelhost::ProgressStyle::kQuiet;
    const Ran ran = Cards(qelhost::CardsSync, options);
    EXPECT_EQ(ran.code, c.code) << c.refused << c.unknown << ran.err;
    // The last reply says 125 seconds, a little over two minutes, and the summary rounds up to 3.
    EXPECT_EQ(ran.out, "door 17: 4 cards, " + std::to_string(4 - c.refused - c.unknown) + " acknowledged, " +
                           std::to_string(c.refused) + " refused, " + std::to_string(c.unknown) +
                           " unknown, in 3 min\n");
    const auto sent = runner.Requests("cards.sync");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["data_id"].asUInt(), 17u);
    EXPECT_FALSE(sent[0]["all"].asBool());
    // The command must stop polling at the first reply that says the run has ended, the third one,
    // and not ask again.
    EXPECT_EQ(runner.Requests("cards.progress").size(), 3u);
  }
}

// A dry run asks for the diff in place of the sync, so the ledger's pending changes are shown
// without starting a run. Ids are aligned to the right and numbers to the left; a door with three
// empty lists gets a single line.
TEST(CardsSync, DryRunPrintsTheDiffAndSendsNothing) {
  FakeRunner runner;
  runner.Answer("cards.diff", R"({"ok": true, "doors": [
      {"data_id": 17, "add": [{"card_id": 1234567, "card_number": "0012345678", "end_date": "2025-06-30"}],
       "change": [], "delete": [{"card_id": 42, "card_number": "42", "end_date": "2030-12-31"}]},
      {"data_id": 18, "add": [], "change": [], "delete": []}]})");
  CardsOptions options = runner.Options();
  options.dry_run = true;
  const Ran ran = Cards(qelhost::CardsSync, options);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "door 17: 1 to add, 0 to change, 1 to delete\n"
            "  add        1234567  0012345678   2025-06-30\n"
            "  delete          42  42           2030-12-31\n"
            "door 18: nothing to send\n");
  // Without a door option the member is left out altogether, and not sent as 0, so the request
  // covers all doors.
  EXPECT_FALSE(runner.Requests("cards.diff").at(0).isMember("data_id"));
  EXPECT_TRUE(runner.Requests("cards.sync").empty());
}

// One card through the ledger: the request's doors, then the sync of those
// doors unless --no-sync.
TEST(CardsAdd, ChangesTheLedgerThenSyncsTheDoorsItNamed) {
  FakeRunner runner;
  runner.Answer("cards.add", R"({"ok": true, "added": 2, "changed": 0, "unchanged": 0,
      "warnings": [{"line": 0, "field": "card_id", "message": "above 16777215"}]})");
  runner.Answer("cards.delete", R"({"ok": true, "removed": 1})");
  AnswerRun(runner, 0, 0);
  // AnswerRun has already queued a reply for door 17, so this one goes to the second sync request.
  // By then the progress replies have reached the last one, which says that nothing is running.
  runner.Answer("cards.sync", R"({"ok": true, "doors": [18], "total": 0})");

  CardsOptions add = runner.Options();
  add.card_id = 20000000;
  add.number = "0012345678";
  add.end_date = "2025/6/30";
  add.doors = {17, 18};
  add.progress = qelhost::ProgressStyle::kQuiet;
  const Ran added = Cards(qelhost::CardsAdd, add);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "qelhost cards add: card_id: warning: above 16777215\n");
  // Only the start is compared, since the output of the two syncs follows it.
  EXPECT_EQ(added.out.rfind("card 20000000: 2 added, 0 changed, 0 unchanged\n", 0), 0u) << added.out;
  const Json::Value request = runner.Requests("cards.add").at(0);
  EXPECT_EQ(request["card_id"].asInt64(), 20000000);
  // The date goes out as typed, "2025/6/30"; the command does not rewrite it into the form with
  // dashes.
  EXPECT_EQ(request["end_date"].asString(), "2025/6/30");
  EXPECT_EQ(request["doors"], Parse("[17, 18]"));
  const auto syncs = runner.Requests("cards.sync");
  // One request goes out for each named door, in the order given, since a sync request carries a
  // single data_id.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0]["data_id"].asUInt(), 17u);
  EXPECT_EQ(syncs[1]["data_id"].asUInt(), 18u);

  CardsOptions remove = runner.Options();
  remove.card_id = 42;
  remove.no_sync = true;
  const Ran removed = Cards(qelhost::CardsDelete, remove);
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "card 42: 1 removed\n");
  // No doors were named, and for a delete that becomes the word "all" in place of a list.
  EXPECT_EQ(runner.Requests("cards.delete").at(0)["doors"].asString(), "all");
  EXPECT_EQ(runner.Requests("cards.sync").size(), 2u) << "--no-sync sends no sync";
}

// The number "00,1" needs quotes in CSV only. Empty values differ by format: nothing between the
// commas in CSV, an empty string in JSON lines, a dash in the table.
TEST(CardsList, PrintsTheRowsInColumnOrderInEachFormat) {
  const char* rows = R"({"ok": true, "rows": [
      {"data_id": 17, "card_id": 1234567, "card_number": "00,1", "end_date": "2025-06-30", "wanted": "present",
       "told": "add", "outcome": "refused", "told_at": "2024-03-05 08:00:00", "attempts": 1, "pending": "add"},
      {"data_id": 18, "card_id": 5, "card_number": "5", "end_date": "2030-12-31", "wanted": "absent",
       "told": "", "outcome": "", "told_at": "", "attempts": 0, "pending": ""}]})";
  const struct {
    const char* format;
    const char* printed;
  } cases[] = {
      {"csv",
       "data_id,card_id,card_number,end_date,wanted,told,outcome,told_at,attempts,pending\r\n"
       "17,1234567,\"00,1\",2025-06-30,present,add,refused,2024-03-05 08:00:00,1,add\r\n"
       "18,5,5,2030-12-31,absent,,,,0,\r\n"},
      {"jsonl",
       "{\"data_id\": 17, \"card_id\": 1234567, \"card_number\": \"00,1\", \"end_date\": \"2025-06-30\", "
       "\"wanted\": \"present\", \"told\": \"add\", \"outcome\": \"refused\", \"told_at\": \"2024-03-05 08:00:00\", "
       "\"attempts\": 1, \"pending\": \"add\"}\n"
       "{\"data_id\": 18, \"card_id\": 5, \"card_number\": \"5\", \"end_date\": \"2030-12-31\", "
       "\"wanted\": \"absent\", \"told\": \"\", \"outcome\": \"\", \"told_at\": \"\", \"attempts\": 0, "
       "\"pending\": \"\"}\n"},
      {"table",
       "data_id  card_id  card_number  end_date    wanted   told  outcome  told_at              attempts  pending\n"
       "17       1234567  00,1         2025-06-30  present  add   refused  2024-03-05 08:00:00  1         add\n"
       "18       5        5            2030-12-31  absent   -     -        -                    0         -\n"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.Answer("cards.list", rows);
    CardsOptions options = runner.Options();
    options.list_format = c.format;
    // The filters are passed on to the runner and not applied to the reply: the prepared rows
    // include door 18, and it is printed although door 17 was asked for.
    options.door = 17;
    options.state = "refused";
    const Ran ran = Cards(qelhost::CardsList, options);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.printed) << c.format;
    const Json::Value sent = runner.Requests("cards.list").at(0);
    EXPECT_EQ(sent["data_id"].asUInt(), 17u);
    EXPECT_EQ(sent["state"].asString(), "refused");
  }
}

// Rates are rounded and remaining times go up. For 812 cards in 413 seconds the rate is 117.97,
// shown as 118 a minute; the 1188 left need about 604 seconds, shown as 11 minutes. For 100 of
// 20000 in a minute, 19900 remain, which is 199 minutes or 3 h 19 min. With no card done there is
// no rate to divide by, so both parts are left out, and an ended run shows no time left.
TEST(SyncProgress, LinesGiveTheRateAndTimeLeftOnceACardIsDone) {
  const struct {
    qelhost::DoorProgress door;
    const char* line;
  } cases[] = {
      {{17, 2000, 0, 0, 0, 0, true, 3}, "door 17: 0/2000 cards"},
      {{17, 2000, 812, 0, 0, 0, true, 413}, "door 17: 812/2000 cards, 118/min, 11 min left"},
      {{17, 100, 99, 0, 0, 0, true, 99}, "door 17: 99/100 cards, 60/min, 1 s left"},
      {{17, 20000, 100, 0, 0, 0, true, 60}, "door 17: 100/20000 cards, 100/min, 3 h 19 min left"},
      {{18, 5, 5, 0, 0, 0, false, 10}, "door 18: 5/5 cards, 30/min"},
  };
  for (const auto& c : cases) EXPECT_EQ(qelhost::ProgressLine(c.door), c.line);
  // A single card is written without the plural, and 0.2 seconds is raised to 1 so that a short
  // run does not claim to have taken no time.
  EXPECT_EQ(qelhost::SummaryLine({18, 1, 1, 0, 1, 0, false, 0.2}),
            "door 18: 1 card, 0 acknowledged, 1 refused, 0 unknown, in 1 s");
}

// The same four calls are printed in three styles. A terminal gets all of them on one line that is
// rewritten; plain lines skip the update at 1999 ms because two seconds have not passed since the
// first; quiet prints the summary alone. Finish prints its line whatever the time.
TEST(SyncProgress, ATerminalLineIsRewrittenPlainLinesComeEveryTwoSeconds) {
  using std::chrono::milliseconds;
  // The times are made up and passed in, so the two second limit can be tested to the millisecond
  // without waiting.
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const qelhost::DoorProgress ten{17, 100, 10, 10, 0, 0, true, 6}, five{17, 100, 5, 5, 0, 0, true, 6};
  const qelhost::DoorProgress end{17, 100, 100, 99, 1, 0, false, 60};
  const std::string summary = "door 17: 100 cards, 99 acknowledged, 1 refused, 0 unknown, in 1 min\n";
  const struct {
    qelhost::ProgressStyle style;
    std::string printed;
  } cases[] = {
      {qelhost::ProgressStyle::kTerminal,
       "\rdoor 17: 5/100 cards, 50/min, 2 min left\rdoor 17: 10/100 cards, 100/min, 54 s left"
       "\rdoor 17: 10/100 cards, 100/min, 54 s left\rdoor 17: 100/100 cards, 100/min          \n" +
           summary},
      {qelhost::ProgressStyle::kLines,
       "door 17: 5/100 cards, 50/min, 2 min left\ndoor 17: 10/100 cards, 100/min, 54 s left\n"
       "door 17: 100/100 cards, 100/min\n" +
           summary},
      {qelhost::ProgressStyle::kQuiet, summary},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    qelhost::SyncProgress progress(out, c.style);
    progress.Update({five}, start);
    progress.Update({ten}, start + milliseconds(1999));
    progress.Update({ten}, start + milliseconds(2000));
    progress.Finish({end});
    EXPECT_EQ(out.str(), c.printed);
  }
}

// An answer from the controller goes to standard output even when it is a refusal, and an
// "unknown" outcome is worded as no answer. A request the runner itself turned down is an error,
// so it goes to standard error under the command's name. The raw reply bytes are not printed.
TEST(DoorOpen, SaysHowTheControllerTookItAndExits0OnlyWhenAcknowledged) {
  const struct {
    const char* reply;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {R"({"ok": true, "outcome": "acknowledged", "reply": "26 26 26"})", 0, "door 17: acknowledged\n", ""},
      {R"({"ok": true, "outcome": "refused", "reply": "26 15 15"})", 1, "door 17: refused\n", ""},
      {R"({"ok": true, "outcome": "unknown", "reply": ""})", 1, "door 17: no answer\n", ""},
      {R"({"ok": false, "error": "no device 17"})", 1, "", "qelhost door open: no device 17\n"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.Answer("door.open", c.reply);
    std::ostringstream out, err;
    EXPECT_EQ(qelhost::DoorOpen(runner.Options().socket, 17, out, err), c.code) << c.reply;
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(runner.Requests("door.open").at(0)["data_id"].asUInt(), 17u);
  }
}

// The executable's own options and exit codes: a raw request the device
// answered -1 still prints its reply.
TEST(CtlIoctl, ExitsOneWhenTheDeviceAnsweredMinusOne) {
  const struct {
    const char* reply;
    int code;
  } cases[] = {
      {R"({"ok": true, "result": -1, "written": 4, "out": -1})", 1},
      {R"({"ok": true, "result": 0, "written": 4, "out": 1})", 0},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.Answer("ioctl", c.reply);
    int status = 0;
    const std::string out =
        RunCommand(std::string(QELHOST_EXE) + " ctl --socket " + runner.Options().socket + " ioctl 17 0", &status);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.reply;
    EXPECT_NE(out.find("\"result\": "), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The executable's options reach the commands: a door only when given, the
// plain progress lines of a pipe, and wrong options as exit 2 with nothing
// sent.
TEST(CardsSubcommand, OptionsReachTheRequestsAndWrongOnesSendNothing) {
  const struct {
    const char* args;
    int code;
    const char* cmd;
    const char* sent;  // the request's members beside "cmd", or nullptr for none sent
  } cases[] = {
      {"sync --door 17", 0, "cards.sync", R"({"all": false, "data_id": 17})"},
      {"sync --all", 0, "cards.sync", R"({"all": true})"},
      {"diff", 0, "cards.diff", "{}"},
      {"list --door 18 --state unknown --format csv", 0, "cards.list", R"({"data_id": 18, "state": "unknown"})"},
      {"import --replace --truncate --format jsonl --dry-run CARDS", 0, "cards.import",
       R"({"dry_run": true, "format": "jsonl", "replace": true, "text": "{}\n", "truncate": true})"},
      {"add 5 0005 2030-01-01 --door 17 --door 18 --truncate --no-sync", 0, "cards.add",
       R"({"card_id": 5, "card_number": "0005", "doors": [17, 18], "end_date": "2030-01-01", "truncate": true})"},
      {"delete 5 --no-sync", 0, "cards.delete", R"({"card_id": 5, "doors": "all"})"},
      {"sync --all --dry-run", 2, "cards.sync", nullptr},
      {"list --state gone", 2, "cards.list", nullptr},
      {"import", 2, "cards.import", nullptr},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.Answer("cards.sync", R"({"ok": true, "doors": [], "total": 0})");
    runner.Answer("cards.diff", R"({"ok": true, "doors": []})");
    runner.Answer("cards.list", R"({"ok": true, "rows": []})");
    runner.Answer("cards.import", R"({"ok": true, "applied": false, "added": 0, "changed": 0, "removed": 0})");
    runner.Answer("cards.add", R"({"ok": true, "added": 2, "changed": 0, "unchanged": 0})");
    runner.Answer("cards.delete", R"({"ok": true, "removed": 1})");
    std::string args = c.args;
    const std::size_t file = args.find("CARDS");
    // The directory exists only at run time, so the table holds the word CARDS and its five
    // characters are replaced by the path of a file written here.
    if (file != std::string::npos) args.replace(file, 5, WriteFile(runner.dir(), "cards.jsonl", "{}\n"));
    int status = 0;
    RunCommand(std::string(QELHOST_EXE) + " cards --socket " + runner.Options().socket + " " + args + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
    const std::vector<Json::Value> sent = runner.Requests(c.cmd);
    if (c.sent == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.args;
      // A case without a request has no members to compare, so the checks below, which need one,
      // are skipped.
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.args;
    Json::Value members = sent[0];
    // With the command name taken out, the rest is compared as a whole, so a member too many fails
    // as surely as a missing one. This shows, for example, that "diff" without options sends
    // nothing further and that "sync --all" sends no data_id.
    members.removeMember("cmd");
    EXPECT_EQ(members, Parse(c.sent)) << c.args << ": " << members.toStyledString();
  }
}

}  // namespace
