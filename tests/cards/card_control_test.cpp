// CardControl against a real ledger, import reader, sync and audit log in a
// fresh event database, with the door's own card requests and a fake port
// lane that answers every request as the test says.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "cards/audit_log.h"
#include "cards/card_control.h"
#include "cards/card_ledger.h"
#include "cards/card_sync.h"
#include "device_types/door/door_card_requests.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace card_control_test {

using qelhost::AuditEntry;
using qelhost::CardControl;
using qelhost::ControlDoor;
using qelhost::DeviceRequest;
using qelhost::DoorRequestOutcome;
using ::testing::HasSubstr;

// A port lane that runs each request on a thread of its own, as a port
// does, and reports what the test set for its card id (acknowledged when
// nothing was set). Records every request it was given.
class AnsweringLane : public qelhost::CardPort {
 public:
  AnsweringLane() : thread_([this] { Run(); }) {}
  ~AnsweringLane() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Submit(const DeviceRequest& request, const DeviceRequest& report,
              std::function<void(std::optional<std::int32_t>)> done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{request, report, std::move(done)});
    wake_.notify_all();
  }
  // The value reported after requests whose text names `card_id`.
  void Report(std::int64_t card_id, std::int32_t reported) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_[std::to_string(card_id)] = reported;
  }
  std::vector<DeviceRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  struct Job {
    DeviceRequest request;
    DeviceRequest report;
    std::function<void(std::optional<std::int32_t>)> done;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      requests_.push_back(job.request);
      requests_.push_back(job.report);
      std::int32_t reported = 1;
      for (const auto& entry : reports_) {
        if (job.request.input.find("\"" + entry.first + "\"") != std::string::npos) reported = entry.second;
      }
      lock.unlock();
      job.done(reported);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<DeviceRequest> requests_;
  std::map<std::string, std::int32_t> reports_;
  bool stop_ = false;
  std::thread thread_;
};

// Doors 17 and 18 on one port, and 30, a device without card lists.
class CardControlTest : public ::testing::Test {
 protected:
  CardControlTest() : database_(dir_.File("QelDevice.db")) {
    { SQLite::Database made(database_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    qelhost::CardLedger(database_).MakeTables();
    qelhost::AuditLog(database_, true).MakeTables();
    const qelhost::CardRequests* door = &qelhost::DoorCardRequests();
    sync_ = std::make_unique<qelhost::CardSync>(
        database_, std::vector<qelhost::SyncDoor>{{17, "bus", door, &lane_}, {18, "bus", door, &lane_}},
        qelhost::SyncTiming{{std::chrono::milliseconds(1)}});
    control_ = std::make_unique<CardControl>(database_, std::vector<ControlDoor>{{17, door}, {18, door}, {30, nullptr}},
                                             *sync_, "root");
    control_->Start();
  }
  ~CardControlTest() override {
    control_.reset();
    sync_.reset();
  }

  Json::Value Ask(const Json::Value& request, const std::string& user = "root") {
    return control_->Answer(request, user,
                            [this](unsigned int data_id, const DeviceRequest& open, const DeviceRequest& report) {
                              opened_.push_back({data_id, open, report});
                              if (!open_door_) throw std::runtime_error("no port");
                              return open_door_();
                            });
  }
  static Json::Value Request(const std::string& cmd) {
    Json::Value r(Json::objectValue);
    r["cmd"] = cmd;
    return r;
  }
  Json::Value Import(const std::string& text, bool replace = false, bool dry_run = false) {
    Json::Value r = Request("cards.import");
    r["text"] = text;
    r["replace"] = replace;
    r["dry_run"] = dry_run;
    return Ask(r);
  }
  Json::Value Rows(const std::string& state = "") {
    Json::Value r = Request("cards.list");
    if (!state.empty()) r["state"] = state;
    return Ask(r)["rows"];
  }
  std::vector<AuditEntry> Audit() {
    std::vector<AuditEntry> entries;
    qelhost::AuditLog(database_, false).Read({}, [&](const AuditEntry& e) { entries.push_back(e); });
    return entries;
  }
  bool SyncEnded() {
    const Json::Value progress = Ask(Request("cards.progress"));
    return !progress["running"].asBool();
  }

  struct Opened {
    unsigned int data_id;
    DeviceRequest open;
    DeviceRequest report;
  };
  TempDir dir_;
  const std::string database_;
  AnsweringLane lane_;
  std::unique_ptr<qelhost::CardSync> sync_;
  std::unique_ptr<CardControl> control_;
  std::function<DoorRequestOutcome()> open_door_;
  std::vector<Opened> opened_;
};

constexpr char kTwoCards[] =
    "card_id,card_number,end_date,doors\n"
    "1234567,0012345678,2025-06-30,17;18\n"
    "42,0000000042,2026/1/5,17\n";

// A good file changes the ledger and says by how much; one bad line refuses
// the whole file, naming its line and field, and a dry run changes nothing.
// Each applied or refused file is one audit entry; a dry run none.
TEST_F(CardControlTest, AnImportIsAppliedWholeOrNotAtAll) {
  const Json::Value dry = Import(kTwoCards, false, true);
  EXPECT_TRUE(dry["ok"].asBool());
  EXPECT_FALSE(dry["applied"].asBool());
  EXPECT_EQ(dry["added"].asUInt(), 3u);
  EXPECT_EQ(Rows().size(), 0u);

  const Json::Value applied = Import(kTwoCards);
  EXPECT_TRUE(applied["ok"].asBool()) << applied.toStyledString();
  EXPECT_TRUE(applied["applied"].asBool());
  EXPECT_EQ(applied["added"].asUInt(), 3u);
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(Rows("pending").size(), 3u);

  const Json::Value refused = Import(
      "card_id,card_number,end_date,doors\n"
      "7,0000000007,2025-06-30,17\n"
      "8,0000000008,2025-02-30,17\n");
  EXPECT_FALSE(refused["ok"].asBool());
  EXPECT_EQ(refused["error"].asString(), "1 error(s); nothing changed");
  ASSERT_EQ(refused["errors"].size(), 1u);
  EXPECT_EQ(refused["errors"][0]["line"].asUInt(), 3u);
  EXPECT_EQ(refused["errors"][0]["field"].asString(), "end_date");
  EXPECT_TRUE(refused["warnings"].isArray());
  EXPECT_EQ(Rows().size(), 3u);

  // The whole list of every door with card lists: card 42 goes from 17.
  const Json::Value replaced = Import("card_id,card_number,end_date,doors\n1234567,0012345678,2025-06-30,all\n", true);
  EXPECT_TRUE(replaced["ok"].asBool()) << replaced.toStyledString();
  EXPECT_EQ(replaced["removed"].asUInt(), 1u);
  EXPECT_EQ(replaced["unchanged"].asUInt(), 2u);

  const std::vector<AuditEntry> audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].action, "cards import");
  EXPECT_EQ(audit[0].outcome, "changed");
  EXPECT_EQ(audit[0].user, "root");
  EXPECT_EQ(audit[1].outcome, "refused file");
  EXPECT_EQ(audit[2].outcome, "changed");
}

// One card by hand meets the import's checks; the diff shows what a sync
// would send per door, and a deletion takes the card back out of it.
TEST_F(CardControlTest, AddDeleteAndDiffGoThroughTheLedger) {
  Json::Value add = Request("cards.add");
  add["card_id"] = 99;
  add["card_number"] = "0000000099";
  add["end_date"] = "2027-Mar-01";
  add["doors"].append(18);
  const Json::Value added = Ask(add);
  EXPECT_TRUE(added["ok"].asBool()) << added.toStyledString();
  EXPECT_EQ(added["added"].asUInt(), 1u);

  Json::Value bad = add;
  bad["card_number"] = "123456789012";  // 12 bytes; the block holds 11
  const Json::Value refused = Ask(bad);
  EXPECT_FALSE(refused["ok"].asBool());
  ASSERT_EQ(refused["errors"].size(), 1u);
  EXPECT_EQ(refused["errors"][0]["field"].asString(), "card_number");
  bad["truncate"] = true;
  const Json::Value truncated = Ask(bad);
  EXPECT_TRUE(truncated["ok"].asBool());
  EXPECT_EQ(truncated["changed"].asUInt(), 1u);
  EXPECT_EQ(truncated["warnings"].size(), 1u);

  Json::Value diff = Request("cards.diff");
  diff["data_id"] = 18;
  const Json::Value shown = Ask(diff);
  ASSERT_EQ(shown["doors"].size(), 1u);
  EXPECT_EQ(shown["doors"][0]["data_id"].asUInt(), 18u);
  ASSERT_EQ(shown["doors"][0]["add"].size(), 1u);
  EXPECT_EQ(shown["doors"][0]["add"][0]["card_id"].asInt64(), 99);
  EXPECT_EQ(shown["doors"][0]["add"][0]["card_number"].asString(), "12345678901");
  EXPECT_EQ(shown["doors"][0]["add"][0]["end_date"].asString(), "2027-03-01");
  EXPECT_EQ(Ask(Request("cards.diff"))["doors"].size(), 2u);  // both doors with card lists

  Json::Value del = Request("cards.delete");
  del["card_id"] = 99;
  EXPECT_EQ(Ask(del)["removed"].asUInt(), 1u);
  EXPECT_EQ(Ask(diff)["doors"][0]["add"].size(), 0u);

  std::vector<std::string> actions;
  for (const AuditEntry& e : Audit()) actions.push_back(e.action + " " + e.outcome);
  EXPECT_THAT(actions, ::testing::ElementsAre("card add changed", "card add refused", "card add changed",
                                              "card delete changed"));
}

// A sync sends each pending card through the door's lane with the report
// right after it; each outcome lands in the ledger, the run ends failed
// when one was refused, and the run's audit entry carries its counts.
TEST_F(CardControlTest, ASyncSendsThroughTheLaneAndRecordsEachOutcome) {
  ASSERT_TRUE(Import(kTwoCards)["ok"].asBool());
  lane_.Report(42, 2);  // refused
  Json::Value sync = Request("cards.sync");
  sync["data_id"] = 17;
  const Json::Value started = Ask(sync, "root");
  ASSERT_TRUE(started["ok"].asBool()) << started.toStyledString();
  ASSERT_EQ(started["doors"].size(), 1u);
  EXPECT_EQ(started["doors"][0].asUInt(), 17u);
  EXPECT_EQ(started["total"].asUInt(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return SyncEnded(); }));

  const std::vector<DeviceRequest> sent = lane_.Requests();
  ASSERT_EQ(sent.size(), 4u);
  const DeviceRequest report = qelhost::DoorCardRequests().Report();
  for (std::size_t i = 0; i < sent.size(); i += 2) {
    EXPECT_EQ(sent[i].code, 324);
    EXPECT_EQ(sent[i + 1].code, report.code);
  }
  Json::Value progress;
  const Json::Value doors = Ask(Request("cards.progress"))["doors"];
  for (const Json::Value& door : doors) {
    if (door["data_id"].asUInt() == 17) progress = door;
  }
  EXPECT_EQ(progress["total"].asUInt(), 2u);
  EXPECT_EQ(progress["done"].asUInt(), 2u);
  EXPECT_EQ(progress["acknowledged"].asUInt(), 1u);
  EXPECT_EQ(progress["refused"].asUInt(), 1u);
  EXPECT_FALSE(progress["running"].asBool());

  Json::Value refused = Request("cards.list");
  refused["state"] = "refused";
  refused["data_id"] = 17;
  const Json::Value rows = Ask(refused)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["card_id"].asInt64(), 42);
  EXPECT_EQ(rows[0]["told"].asString(), "add");
  EXPECT_EQ(rows[0]["outcome"].asString(), "refused");
  EXPECT_EQ(rows[0]["attempts"].asInt(), 1);

  const Json::Value status = Ask(Request("cards.status"))["doors"];
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["data_id"].asUInt(), 17u);
  EXPECT_EQ(status[0]["acknowledged"].asUInt(), 1u);
  EXPECT_EQ(status[0]["refused"].asUInt(), 1u);
  EXPECT_EQ(status[0]["last_sync_result"].asString(), "failed");
  EXPECT_EQ(status[1]["pending"].asUInt(), 1u);  // 18 was not synced

  // The watcher writes the run's entry once it has seen it end.
  ASSERT_TRUE(WaitUntil([&] {
    for (const AuditEntry& e : Audit()) {
      if (e.action == "cards sync") return true;
    }
    return false;
  }));
  const std::vector<AuditEntry> audit = Audit();
  const AuditEntry& run = audit.back();
  EXPECT_EQ(run.action, "cards sync");
  EXPECT_EQ(run.data_id, 17u);
  EXPECT_EQ(run.outcome, "failed");
  EXPECT_THAT(run.details, HasSubstr("1 acknowledged, 1 refused, 0 unknown"));
}

// Two runs on one door in quick succession, each asked for by someone
// else: the first's entry is written before the second takes its place in
// the progress, and each under its own user, however soon the watcher looks.
TEST_F(CardControlTest, BackToBackRunsAreEachRecordedUnderWhoAskedForThem) {
  ASSERT_TRUE(Import(kTwoCards)["ok"].asBool());
  Json::Value sync = Request("cards.sync");
  sync["data_id"] = 17;
  ASSERT_TRUE(Ask(sync, "alice")["ok"].asBool());
  ASSERT_TRUE(WaitUntil([&] { return SyncEnded(); }));
  // Nothing left to send: this run ends as soon as it starts.
  ASSERT_TRUE(Ask(sync, "bob")["ok"].asBool());
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t runs = 0;
    for (const AuditEntry& e : Audit()) runs += e.action == "cards sync" ? 1 : 0;
    return runs >= 2;
  }));
  std::vector<std::string> who;
  for (const AuditEntry& e : Audit()) {
    if (e.action == "cards sync") who.push_back(e.user + " " + e.details.substr(0, e.details.find(':')));
  }
  EXPECT_THAT(who, ::testing::ElementsAre("alice 2 change(s)", "bob 0 change(s)"));
}

// A door opening runs the door's opening request and the report on the
// door's port; the report's value is its outcome, and every opening is in
// the audit log, one that never ran too.
TEST_F(CardControlTest, ADoorOpeningGivesTheControllersAnswer) {
  const struct {
    std::optional<std::int32_t> reported;
    const char* outcome;
  } cases[] = {{1, "acknowledged"}, {2, "refused"}, {-1, "unknown"}, {std::nullopt, "unknown"}};
  Json::Value open = Request("door.open");
  open["data_id"] = 18;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    open_door_ = [&] { return DoorRequestOutcome{c.reported, "26 26 26"}; };
    const Json::Value reply = Ask(open, "root");
    EXPECT_TRUE(reply["ok"].asBool());
    EXPECT_EQ(reply["outcome"].asString(), c.outcome);
    EXPECT_EQ(reply["reply"].asString(), "26 26 26");
  }
  ASSERT_FALSE(opened_.empty());
  EXPECT_EQ(opened_[0].data_id, 18u);
  EXPECT_EQ(opened_[0].open.code, qelhost::DoorCardRequests().OpenDoor().code);
  EXPECT_EQ(opened_[0].open.input, qelhost::DoorCardRequests().OpenDoor().input);
  EXPECT_EQ(opened_[0].report.code, qelhost::DoorCardRequests().Report().code);

  open_door_ = nullptr;
  EXPECT_THAT([&] { Ask(open); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("no port")));
  const std::vector<AuditEntry> audit = Audit();
  ASSERT_EQ(audit.size(), 5u);
  for (const AuditEntry& e : audit) {
    EXPECT_EQ(e.action, "door open");
    EXPECT_EQ(e.data_id, 18u);
  }
  EXPECT_EQ(audit[0].outcome, "acknowledged");
  EXPECT_EQ(audit[1].outcome, "refused");
  EXPECT_EQ(audit[4].outcome, "unknown");
  EXPECT_THAT(audit[4].details, HasSubstr("no port"));

  control_->RecordIoctl("root", 17, 0, "{}", "result 0, reported 1");
  EXPECT_EQ(Audit().back().action, "ioctl 0");
  EXPECT_EQ(Audit().back().outcome, "result 0, reported 1");
}

// Requests a client got wrong are refused with the reason, changing nothing.
TEST_F(CardControlTest, MalformedRequestsAreRefusedWithTheReason) {
  const auto with = [](const char* cmd, const char* key, const Json::Value& value) {
    Json::Value r = Request(cmd);
    r[key] = value;
    return r;
  };
  Json::Value doors_30(Json::arrayValue);
  doors_30.append(30);
  Json::Value add_to_30 = with("cards.add", "doors", doors_30);
  add_to_30["card_id"] = 5;
  add_to_30["card_number"] = "5";
  add_to_30["end_date"] = "2025-06-30";
  const struct {
    Json::Value request;
    const char* error;
  } cases[] = {
      {Request("cards.import"), "\"text\" must be the file's text"},
      {with("cards.import", "text", 5), "\"text\" must be the file's text"},
      {[&] {
         Json::Value r = with("cards.import", "text", "");
         r["format"] = "xml";
         return r;
       }(),
       "\"format\" must be auto, csv or jsonl"},
      {with("cards.list", "state", "gone"), "\"state\" must be present, absent"},
      {with("cards.list", "data_id", 99), "no device with data id 99"},
      {with("cards.sync", "data_id", 30), "device 30 keeps no card list"},
      {with("cards.sync", "data_id", -1), "a data id must be a non-negative integer"},
      {with("cards.delete", "card_id", "12"), "\"card_id\" must be an integer"},
      {[&] {
         Json::Value r = with("cards.delete", "doors", Json::Value(Json::arrayValue));
         r["card_id"] = 5;
         return r;
       }(),
       "\"doors\" must be a list of data ids or \"all\""},
      {add_to_30, "device 30 keeps no card list"},
      {with("door.open", "data_id", 30), "device 30 is not a door that opens on request"},
      {with("cards.sync", "all", "yes"), "\"all\" must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.toStyledString());
    EXPECT_THAT([&] { Ask(c.request); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(c.error)));
  }
  EXPECT_EQ(Rows().size(), 0u);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(lane_.Requests().empty());
}

}  // namespace card_control_test
