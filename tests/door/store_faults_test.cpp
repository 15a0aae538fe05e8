// What a door device does when its event store fails: swipe records it could
// not store stay in the controller, door events wait in memory, a read-only
// or locked file holds it up only so long, and the health entry in the cache
// says how it fares.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/cache.h"
#include "tests/support/door_rig.h"
#include "tests/support/event_texts.h"
#include "tests/support/failing_inserts.h"
#include "tests/support/printed.h"
#include "tests/support/sim_link.h"
#include "tests/support/sql_file.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const char kHealthKey[] = "17:store_health";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A memory cache that counts the writes of the health entry.
class HealthCache : public MemoryCache {
 public:
  void Put(const std::string& key, const std::string& value) override {
    if (key == kHealthKey) ++health_puts;
    MemoryCache::Put(key, value);
  }
  int health_puts = 0;
};

// The rig's device rebound to a controller whose cache counts health writes.
struct FaultRig {
  explicit FaultRig(bool with_database = true) : rig(17, 5, 1, with_database) {
    cache = std::make_shared<HealthCache>();
    rig.controller = std::make_shared<QelController>(cache);
    Json::Value settings;
    settings["appSetting"]["doorId"] = 5;
    settings["appSetting"]["diId"] = 1;
    rig.device->Init(rig.controller, 17, settings);
  }

  // The health entry as JSON; null when none was written.
  Json::Value Health() const {
    std::string text;
    Json::Value health;
    if (!cache->Get(kHealthKey, text)) return health;
    EXPECT_TRUE(Json::Reader().parse(text, health)) << text;
    return health;
  }

  // Sets the door contact and runs one poll round's contact following;
  // returns the lines printed.
  std::vector<std::string> Contact(int value) {
    rig.controller->SetDi(0, value);
    return Printed([&] { rig.device->RefreshStatus(); });
  }

  DoorRig rig;
  std::shared_ptr<HealthCache> cache;
};

void ExpectStoreLines(const std::vector<std::string>& lines, std::size_t n, const std::string& error) {
  ASSERT_EQ(lines.size(), n);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind(kStoreLine, 0), 0u) << line;
    EXPECT_TRUE(Contains(line, error)) << line;
  }
}

hxwpa31_event Swipe(const std::string& card) {
  hxwpa31_event e;
  e.data_id = 17;
  e.EventTime = ptime(date(2024, 3, 5), time_duration(14, 0, 0));
  e.ReaderChannel = 5;
  e.EventType = 1;
  e.CardNo = card;
  e.Reason = "正常打卡";
  return e;
}

}  // namespace

// The 1st record is stored and acknowledged; the 2nd fails all its attempts,
// so the device leaves it unacknowledged and ends the exchange; the
// controller still holds it and the 3rd, and the next readout stores both,
// the 2nd once.
TEST(StoreFaults, RefusedSwipeStaysInTheControllerAndComesBackOnce) {
  FaultRig f;
  SimLink link(f.rig);
  const ptime day(date(2024, 3, 5));
  for (unsigned int card : {1001u, 1002u, 1003u}) {
    ASSERT_TRUE(link.sim.AddSwipe(0, 0, card, day + time_duration(9, static_cast<int>(card - 1000), 0)));
  }
  FailingInserts failing(*f.rig.device, 4, 1);
  int result = -1;
  ExpectStoreLines(Printed([&] { result = link.Round(); }), 4, "injected failure");
  EXPECT_EQ(result, 0);
  std::vector<DoorRig::Row> rows = f.rig.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CardNo, "1001");
  EXPECT_EQ(link.sim.State().stored, 2u);
  EXPECT_EQ(f.rig.device->record_count_, 2);
  EXPECT_EQ(f.rig.device->state_, reply_state::kReadoutItem);

  Json::Value health = f.Health();
  EXPECT_EQ(health["refused_records"].asUInt64(), 1u);
  EXPECT_FALSE(health["store_ok"].asBool());
  EXPECT_TRUE(Contains(health["last_error"].asString(), "injected failure"));
  EXPECT_EQ(health["last_error_time"].asString(), "2024-03-05 14:07:09");
  EXPECT_EQ(health["waiting_door_events"].asUInt64(), 0u);
  // One write for the stored 1st record, one for the whole failed save.
  EXPECT_EQ(f.cache->health_puts, 2) << "one write for the whole failed save";

  EXPECT_TRUE(Printed([&] { result = link.Round(); }).empty());
  EXPECT_EQ(result, 0);
  rows = f.rig.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].CardNo, "1002");
  EXPECT_EQ(rows[1].EventTime, "2024-03-05 09:02:00");
  EXPECT_EQ(rows[2].CardNo, "1003");
  EXPECT_EQ(link.sim.State().stored, 0u);
  EXPECT_EQ(f.rig.device->state_, reply_state::kPollReply);

  health = f.Health();
  EXPECT_TRUE(health["store_ok"].asBool());
  EXPECT_EQ(health["refused_records"].asUInt64(), 1u);
  // One write for each record stored.
  EXPECT_EQ(f.cache->health_puts, 4);
  EXPECT_EQ(health["stored_records"].asUInt64(), 3u);
  EXPECT_EQ(health["failed_saves"].asUInt64(), 1u);
  // Rounds that change nothing write nothing.
  for (int i = 0; i < 3; ++i) link.Round();
  EXPECT_EQ(f.cache->health_puts, 4);
}

// Door openings and closings the store refuses wait with their own times and
// are stored first, in order and once each, when it works again: from the
// poll cycle and from OnDiChange alike, by a round or by the next save.
TEST(StoreFaults, DoorEventsWaitForTheStoreAndKeepTheirOrder) {
  for (bool recovered_by_round : {true, false}) {
    SCOPED_TRACE(recovered_by_round ? "next round" : "next save");
    FaultRig f(false);  // no database file yet
    ExpectStoreLines(f.Contact(1), 4, "unable to open database file");
    EXPECT_TRUE(f.rig.device->door_open_);
    f.rig.AdvanceClock(seconds(1));
    f.rig.controller->SetDi(0, 0);
    ExpectStoreLines(Printed([&] { f.rig.device->OnDiChange(); }), 4, "unable to open database file");
    EXPECT_FALSE(f.rig.device->door_open_);
    // Two failed saves: the retry is due 2 s after the last.
    f.rig.AdvanceClock(seconds(2));
    // No transition: the round still tries the waiting ones, once.
    ExpectStoreLines(f.Contact(0), 1, "unable to open database file");
    EXPECT_EQ(f.Health()["waiting_door_events"].asUInt64(), 2u);

    CreateEventDatabase();
    f.rig.AdvanceClock(seconds(4));
    hxwpa31_event swipe = Swipe("42");
    if (recovered_by_round) {
      EXPECT_TRUE(f.Contact(0).empty());
    } else {
      EXPECT_TRUE(Printed([&] { f.rig.device->SaveDoorEvent(swipe); }).empty());
    }
    EXPECT_TRUE(f.Contact(0).empty());
    const std::vector<DoorRig::Row> rows = f.rig.Rows();
    ASSERT_EQ(rows.size(), recovered_by_round ? 2u : 3u);
    EXPECT_EQ(rows[0].Reason, kOpening);
    EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:09");
    EXPECT_EQ(rows[1].Reason, kClosing);
    EXPECT_EQ(rows[1].EventTime, "2024-03-05 14:07:10");
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rows[i].data_id, 17);
      EXPECT_EQ(rows[i].ReaderChannel, 5);
      EXPECT_EQ(rows[i].EventType, 0);
      EXPECT_EQ(rows[i].CardNo, "");
    }
    if (!recovered_by_round) {
      EXPECT_EQ(rows[2].CardNo, "42");
      EXPECT_EQ(static_cast<long long>(swipe.id), rows[2].id);
    }
    const Json::Value health = f.Health();
    EXPECT_EQ(health["waiting_door_events"].asUInt64(), 0u);
    EXPECT_TRUE(health["store_ok"].asBool());
    EXPECT_EQ(health["refused_records"].asUInt64(), 0u);
    // What was stored and what failed, per kind: the two transitions each
    // failed once as saves (the round's retry is not another), then both
    // were stored.
    EXPECT_EQ(health["stored_door_events"].asUInt64(), 2u);
    EXPECT_EQ(health["stored_records"].asUInt64(), recovered_by_round ? 0u : 1u);
    EXPECT_EQ(health["failed_saves"].asUInt64(), 2u);
    EXPECT_EQ(health["last_stored_time"].asString(), "2024-03-05 14:07:16");
    EXPECT_GT(health["last_stored_unix"].asInt64(), 0);
  }
}

// While the store keeps failing, the rounds' retries of a waiting door event
// back off, doubling from 1 s to 60 s, each printing its line as ever; a save
// that commits starts the back-off over.
TEST(StoreFaults, RetriesOfWaitingDoorEventsBackOffWhileTheStoreFails) {
  FaultRig f(false);  // no database file yet
  ExpectStoreLines(f.Contact(1), 4, "unable to open database file");
  std::vector<int> attempts;  // seconds after the failed save
  for (int t = 1; t <= 200; ++t) {
    f.rig.AdvanceClock(seconds(1));
    const std::vector<std::string> lines = f.Contact(1);
    if (lines.empty()) continue;
    ExpectStoreLines(lines, 1, "unable to open database file");
    attempts.push_back(t);
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 3, 7, 15, 31, 63, 123, 183}));

  CreateEventDatabase();
  f.rig.AdvanceClock(seconds(60));
  EXPECT_TRUE(f.Contact(1).empty());
  ASSERT_EQ(f.rig.Rows().size(), 1u);
  // Its trigger calls back into it for as long as the connection lives.
  FailingInserts failing(*f.rig.device, 5);
  ExpectStoreLines(f.Contact(0), 4, "injected failure");  // a closing, kept
  f.rig.AdvanceClock(seconds(1));
  ExpectStoreLines(f.Contact(0), 1, "injected failure");  // 1 s again, not 60
  f.rig.AdvanceClock(seconds(2));
  EXPECT_TRUE(f.Contact(0).empty());
  EXPECT_EQ(f.rig.Rows().size(), 2u);
}

TEST(StoreFaults, WaitingDoorEventsAreBoundedAndADropIsLogged) {
  FaultRig f(false);
  const std::size_t kMax = DoorTavo::kMaxWaitingDoorEvents;
  Printed([&] {
    for (std::size_t i = 0; i <= kMax; ++i) {
      f.rig.controller->SetDi(0, i % 2 == 0 ? 1 : 0);
      f.rig.device->OnDiChange();
      f.rig.AdvanceClock(seconds(1));
    }
  });
  EXPECT_EQ(f.Health()["waiting_door_events"].asUInt64(), kMax);
  std::vector<std::string> dropped;
  for (const std::string& line : f.rig.controller->RecentLogs()) {
    if (Contains(line, "dropped")) dropped.push_back(line);
  }
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], std::string("DoorTavo data_id:17 door event dropped, 1000 waiting: time:2024-03-05 14:07:09 "
                                    "reader_channel:5 type:0 card: reason:") +
                            kOpening);

  CreateEventDatabase();
  f.rig.AdvanceClock(seconds(DoorTavo::kLongestRetryDelay.count()));
  EXPECT_TRUE(Printed([&] { f.rig.device->RefreshStatus(); }).empty());
  const std::vector<DoorRig::Row> rows = f.rig.Rows();
  ASSERT_EQ(rows.size(), kMax);
  EXPECT_EQ(rows.front().Reason, kClosing);
  EXPECT_EQ(rows.front().EventTime, "2024-03-05 14:07:10");
  EXPECT_EQ(rows.back().Reason, kOpening);
}

TEST(StoreFaults, CleanStopLogsEveryDoorEventStillWaiting) {
  FaultRig f(false);
  Printed([&] {
    f.rig.controller->SetDi(0, 1);
    f.rig.device->OnDiChange();
    f.rig.AdvanceClock(seconds(1));
    f.rig.controller->SetDi(0, 0);
    f.rig.device->OnDiChange();
  });
  f.rig.device.reset();
  std::vector<std::string> unsaved;
  for (const std::string& line : f.rig.controller->RecentLogs()) {
    if (Contains(line, "not stored")) unsaved.push_back(line);
  }
  const std::string head = "DoorTavo data_id:17 door event not stored yet, kept for the next start: time:2024-03-05 ";
  ASSERT_EQ(unsaved.size(), 2u);
  EXPECT_EQ(unsaved[0], head + "14:07:09 reader_channel:5 type:0 card: reason:" + kOpening);
  EXPECT_EQ(unsaved[1], head + "14:07:10 reader_channel:5 type:0 card: reason:" + kClosing);
}

namespace {

// Runs the test as an ordinary user: root writes to any file whatever its
// mode, so a read-only file needs someone to whom it is read-only. As root,
// the folder and the database go to "nobody" and the effective user becomes
// it until the guard ends; as anyone else nothing changes.
class OrdinaryUser {
 public:
  explicit OrdinaryUser(const std::string& dir) {
    if (::geteuid() != 0) return;
    EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::chown((dir + "/QelDevice.db").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::seteuid(kNobody), 0);
    switched_ = true;
  }
  ~OrdinaryUser() {
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool switched_ = false;
};

}  // namespace

// SQLite opens a file it cannot write read-only without a word; the device
// does not keep that connection, so saves work again once the file is
// writable, without a restart.
TEST(StoreFaults, ReadOnlyFileRecoversWithoutRestart) {
  FaultRig f;
  OrdinaryUser user(f.rig.dir.path());
  ASSERT_EQ(::chmod("QelDevice.db", 0444), 0);
  hxwpa31_event e = Swipe("7");
  ExpectStoreLines(Printed([&] { f.rig.device->SaveDoorEvent(e); }), 4, "readonly");
  EXPECT_TRUE(f.rig.Rows().empty());
  ASSERT_EQ(::chmod("QelDevice.db", 0644), 0);
  EXPECT_TRUE(Printed([&] { f.rig.device->SaveDoorEvent(e); }).empty());
  ASSERT_EQ(f.rig.Rows().size(), 1u);
  EXPECT_TRUE(f.Health()["store_ok"].asBool());
}

// Another program holding the write lock for longer than the busy timeout:
// the four attempts share one time limit, so the save gives up after about
// one busy timeout, not four; every attempt is still printed.
TEST(StoreFaults, LockedDatabaseHoldsASaveUpForOneBusyTimeout) {
  FaultRig f;
  SqlFile other;
  other.Exec("BEGIN IMMEDIATE");
  hxwpa31_event e = Swipe("7");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = Printed([&] { f.rig.device->SaveDoorEvent(e); });
  const auto took = std::chrono::steady_clock::now() - start;
  other.Exec("ROLLBACK");
  ExpectStoreLines(lines, 4, "database is locked");
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_TRUE(f.rig.Rows().empty());
  EXPECT_TRUE(Printed([&] { f.rig.device->SaveDoorEvent(e); }).empty());
  EXPECT_EQ(f.rig.Rows().size(), 1u);
}
