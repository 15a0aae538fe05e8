// Door events from a device to rows: the retry of a save, the record a door
// transition makes, the door-contact tracking, and saving under contention.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/cache.h"
#include "host/local_clock.h"
#include "store/transaction.h"
#include "tests/support/door_rig.h"
#include "tests/support/event_texts.h"
#include "tests/support/failing_inserts.h"
#include "tests/support/printed.h"
#include "tests/support/sql_file.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// A string shorter than the prefix compares unequal instead of throwing, because compare() clamps
// the length and position 0 is valid even for an empty string.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Returns a fresh object on each call, so two saves in one test never share an id. It leaves the
// id and card number unset, since the save is what assigns the id.
hxwpa31_event Event() {
  hxwpa31_event e;
  e.data_id = 17;
  e.EventTime = ptime(date(2024, 3, 5), time_duration(7, 8, 9));
  e.ReaderChannel = 5;
  e.EventType = 0;
  e.Reason = kOpening;
  return e;
}

TEST(EventSaving, SavedRecordCarriesItsNewId) {
  DoorRig rig;
  hxwpa31_event a = Event();
  hxwpa31_event b = Event();
  EXPECT_TRUE(Printed([&] {
                rig.device->SaveDoorEvent(a);
                rig.device->SaveDoorEvent(b);
              }).empty());
  const std::vector<DoorRig::Row> rows = rig.Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The save writes the new row's id back into the caller's object, which is how the event in
  // memory can be matched with its row.
  EXPECT_EQ(a.id, rows[0].id);
  EXPECT_EQ(b.id, rows[1].id);
  EXPECT_GT(a.id, 0u);
  EXPECT_NE(a.id, b.id);
}

TEST(EventSaving, EveryAttemptFailing) {
  struct Case {
    const char* name;
    bool with_database;
    const char* sql;  // run on the file before the save
    // Searched for as a substring of each printed line, so the rest of the message may vary.
    const char* error;
  };
  const Case cases[] = {
      {"no database file", false, nullptr, "unable to open database file"},
      {"no table", true, "DROP TABLE hxwpa31_event", "no such table"},
      {"rejecting trigger", true,
       "CREATE TRIGGER no BEFORE INSERT ON hxwpa31_event BEGIN SELECT RAISE(ABORT, 'refused'); END", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig(17, 5, 1, c.with_database);
    // Runs after the rig has made the file and before the save. In the case without a file sql is
    // null, so nothing here opens or creates one.
    if (c.sql) SqlFile().Exec(c.sql);
    hxwpa31_event e = Event();
    const std::vector<std::string> lines = Printed([&] { rig.device->SaveDoorEvent(e); });
    // One line for each failed attempt: a save gives up after the fourth and returns without
    // throwing.
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) {
      EXPECT_TRUE(StartsWith(line, kStoreLine)) << line;
      EXPECT_NE(line.find(c.error), std::string::npos) << line;
    }
    EXPECT_TRUE(rig.Rows().empty());
    struct stat st;
    // A failing save must not create the file as a side effect. The path is relative, so the check
    // depends on the working directory.
    EXPECT_EQ(::stat("QelDevice.db", &st) == 0, c.with_database);
  }
}

TEST(EventSaving, RetriesAfterFailedAttempts) {
  // Failing attempts before the one that works: 1 and 3 succeed on the
  // second and fourth attempt; 4 leaves nothing to succeed.
  for (int failures : {1, 3, 4}) {
    SCOPED_TRACE(failures);
    DoorRig rig;
    FailingInserts failing(*rig.device, failures);
    hxwpa31_event e = Event();
    const std::vector<std::string> lines = Printed([&] { rig.device->SaveDoorEvent(e); });
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(failures));
    // 19 is the primary SQLite code and 1811 the extended one, which carries the primary in its
    // low byte: 1811 = 7 * 256 + 19.
    for (const std::string& line : lines) EXPECT_EQ(line, std::string(kStoreLine) + "19 (1811): injected failure");
    // A failed attempt leaves no row behind.
    const std::vector<DoorRig::Row> rows = rig.Rows();
    // With 1 or 3 failures a later attempt stores the event exactly once; with 4 the attempts are
    // used up and the event is lost.
    ASSERT_EQ(rows.size(), failures < 4 ? 1u : 0u);
    if (!rows.empty()) {
      EXPECT_EQ(static_cast<long long>(e.id), rows[0].id);
    }
  }
}

TEST(EventSaving, DeviceMadeBeforeTheFileWorksOnceItIsThere) {
  DoorRig rig(17, 5, 1, false);
  hxwpa31_event e = Event();
  EXPECT_EQ(Printed([&] { rig.device->SaveDoorEvent(e); }).size(), 4u);
  CreateEventDatabase();
  // The same device and the same event object are used again, so neither may hold on to the
  // earlier failure: the device has to get a working connection once the file exists.
  EXPECT_TRUE(Printed([&] { rig.device->SaveDoorEvent(e); }).empty());
  EXPECT_EQ(rig.Rows().size(), 1u);
}

TEST(EventSaving, BuiltRecordTakesTheDeviceAndTheArguments) {
  struct Case {
    int address;
    // Addresses from 128 up come out negative: 200 is stored as 200 - 256 = -56, and 255 as -1.
    long long channel;
  };
  // Widened as a signed byte, whatever the signedness of plain char.
  const Case cases[] = {{5, 5}, {0, 0}, {127, 127}, {128, -128}, {200, -56}, {255, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    DoorRig rig(17, c.address);
    const ptime when(date(2024, 3, 5), time_duration(7, 8, 9));
    EXPECT_TRUE(Printed([&] { rig.device->SaveDoorEvent(7, "0012345678", "刷卡开门", when); }).empty());
    const std::vector<DoorRig::Row> rows = rig.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data_id, 17);
    EXPECT_EQ(rows[0].ReaderChannel, c.channel);
    EXPECT_EQ(rows[0].EventType, 7);
    // The card number is kept as text, so its leading zeros survive.
    EXPECT_EQ(rows[0].CardNo, "0012345678");
    EXPECT_EQ(rows[0].Reason, "刷卡开门");
    EXPECT_EQ(rows[0].EventTime, "2024-03-05 07:08:09");
  }
}

// A cache that counts its writes of the door block (the store health entry
// has a key of its own).
class CountingCache : public MemoryCache {
 public:
  void Put(const std::string& key, const std::string& value) override {
    if (key == "17:door_status") ++puts;
    // Still stores the value, otherwise Cached() would have nothing to read back.
    MemoryCache::Put(key, value);
  }
  int puts = 0;
};

// A rig whose device caches into a CountingCache.
struct ContactRig {
  explicit ContactRig(bool with_database = true) : rig(17, 5, 1, with_database) {
    cache = std::make_shared<CountingCache>();
    controller = std::make_shared<QelController>(cache);
    Json::Value settings;
    settings["appSetting"]["doorId"] = 5;
    settings["appSetting"]["diId"] = 1;
    // Initialises the device again, this time on the controller built over the counting cache.
    // Data id 17 is what gives the cache key its prefix, and doorId 5 is what the rows show as
    // ReaderChannel.
    rig.device->Init(controller, 17, settings);
    // Starts the count after Init, so the tests see only the writes caused by their own readings.
    cache->puts = 0;
  }

  // Sets the contact (channel 0) to `value` and calls OnDiChange; returns
  // what it printed.
  std::vector<std::string> Read(int value) {
    // The input has to be set on this controller, not on the rig's own, because Init has pointed
    // the device here. Channel 0 goes with diId 1 in the settings.
    controller->SetDi(0, value);
    return Printed([&] { rig.device->OnDiChange(); });
  }

  std::string Cached() {
    std::string value;
    cache->Get("17:door_status", value);
    return value;
  }

  DoorRig rig;
  std::shared_ptr<CountingCache> cache;
  std::shared_ptr<QelController> controller;
};

TEST(EventSaving, DoorContactRecordsEachTransitionOnce) {
  ContactRig r;
  // The extra 600 ms tell truncation from rounding: the first event must be stamped 14:07:09,
  // where rounding would give 14:07:10.
  r.rig.SetClock(ptime(date(2024, 3, 5), time_duration(14, 7, 9)) + boost::posix_time::milliseconds(600));
  for (int value : {1, 1, 0, 0}) {
    EXPECT_TRUE(r.Read(value).empty());
    EXPECT_EQ(r.rig.device->door_open_, value == 1);
    EXPECT_EQ(r.rig.device->door_data_.door_state, value);
    r.rig.AdvanceClock(boost::posix_time::seconds(1));
  }
  // The block is cached on all four readings, while only the two changes, 0 to 1 and 1 to 0, make
  // rows.
  EXPECT_EQ(r.cache->puts, 4);
  const std::vector<DoorRig::Row> rows = r.rig.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, kOpening);
  EXPECT_EQ(rows[1].Reason, kClosing);
  // Whole seconds of the clock at each transition.
  EXPECT_EQ(rows[0].EventTime, "2024-03-05 14:07:09");
  // The closing is the third reading, two seconds after the first: 14:07:11.6, cut to 11.
  EXPECT_EQ(rows[1].EventTime, "2024-03-05 14:07:11");
  for (const DoorRig::Row& row : rows) {
    EXPECT_EQ(row.data_id, 17);
    EXPECT_EQ(row.ReaderChannel, 5);
    EXPECT_EQ(row.EventType, 0);
    EXPECT_EQ(row.CardNo, "");
  }
  const std::vector<unsigned char> block = r.rig.device->Block();
  EXPECT_EQ(r.Cached(), std::string(block.begin(), block.end()));
}

// OnDiChange leaves door_open_ alone unless the reading is 0 or 1. This differs from
// RefreshStatus, which poll_cycle_test.cpp expects to take 2 and -1 as closed and to record the
// change.
TEST(EventSaving, DoorContactOtherReadingsRecordNothing) {
  for (bool open : {false, true}) {
    // 2 is no door state; -1 is what a missing input reads.
    for (int value : {2, -1}) {
      SCOPED_TRACE(testing::Message() << "open " << open << " value " << value);
      ContactRig r;
      r.rig.device->door_open_ = open;
      EXPECT_TRUE(r.Read(value).empty());
      EXPECT_EQ(r.rig.device->door_open_, open);
      // The raw reading still goes into the block and is cached, even though it changes no door
      // state and stores no event.
      EXPECT_EQ(r.rig.device->door_data_.door_state, static_cast<std::int8_t>(value));
      EXPECT_TRUE(r.rig.Rows().empty());
      EXPECT_EQ(r.cache->puts, 1);
      ASSERT_EQ(r.Cached().size(), 13u);
      // Byte 4 of the 13-byte block holds the door state. Both sides go through unsigned char so
      // that -1 compares as 255 whether or not plain char is signed.
      EXPECT_EQ(static_cast<unsigned char>(r.Cached()[4]), static_cast<unsigned char>(value & 0xFF));
    }
  }
}

TEST(EventSaving, DoorContactUsesTheLowByteOfTheReading) {
  ContactRig r;
  // 0x101 has the low byte 0x01, so it counts as an opening and stores one row.
  EXPECT_TRUE(r.Read(0x101).empty());
  EXPECT_TRUE(r.rig.device->door_open_);
  EXPECT_EQ(r.rig.Rows().size(), 1u);
}

TEST(EventSaving, DoorContactFollowsTheDoorWhenTheDatabaseIsUnusable) {
  ContactRig r(false);
  // Four lines are one save with all its attempts failed. The door state moves on regardless, so
  // the lost event is not tried again at the next reading.
  EXPECT_EQ(r.Read(1).size(), 4u);
  EXPECT_TRUE(r.rig.device->door_open_);
  // Not reported again.
  EXPECT_TRUE(r.Read(1).empty());
  EXPECT_EQ(r.Read(0).size(), 4u);
  EXPECT_FALSE(r.rig.device->door_open_);
  // One cache write for each of the three readings: publishing the block does not depend on the
  // event being stored.
  EXPECT_EQ(r.cache->puts, 3);
}

// Another connection holding the write lock makes the save wait for it
// instead of failing: the event is stored and nothing is printed.
TEST(EventSaving, SaveWaitsForAnotherConnectionsWriteLock) {
  DoorRig rig;
  SqlFile other;
  // IMMEDIATE takes the write lock at once, so it is already held when the save below starts.
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("INSERT INTO hxwpa31_event (data_id, ReaderChannel, EventType, CardNo, Reason) VALUES (9, 0, 0, '', '')");
  std::thread release([&] {
    // The save has to be willing to wait longer than these 300 ms, or it would print a failed
    // attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  hxwpa31_event e = Event();
  const std::vector<std::string> lines = Printed([&] { rig.device->SaveDoorEvent(e); });
  release.join();
  // front() is evaluated only when the expectation fails, that is when lines is not empty.
  EXPECT_TRUE(lines.empty()) << lines.front();
  const std::vector<DoorRig::Row> rows = rig.Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The other connection inserted first and the save could write only after its commit, hence this
  // order of rows.
  EXPECT_EQ(rows[0].data_id, 9);
  EXPECT_EQ(rows[1].id, static_cast<long long>(e.id));
}

// Several devices, each with its own connection, saving at once on one file
// from their own threads: nothing lost, nothing printed.
TEST(EventSaving, ConcurrentDevicesLoseNothing) {
  DoorRig rig;
  constexpr int kDevices = 4;
  constexpr int kEach = 20;
  std::vector<std::unique_ptr<DoorProbe>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<DoorProbe>());
    Json::Value settings;
    settings["appSetting"]["doorId"] = 10 + i;
    devices.back()->Init(rig.controller, 100 + i, settings);
  }
  const std::vector<std::string> lines = Printed([&] {
    std::vector<std::thread> threads;
    for (auto& device : devices) {
      // Each thread gets its own copy of the pointer; capturing the loop variable by reference
      // would leave it dangling. The vector keeps ownership and outlives the threads.
      DoorProbe* d = device.get();
      threads.emplace_back([d] {
        for (int n = 0; n < kEach; ++n) d->SaveDoorEvent(0, "", kOpening, LocalClock::NowSecond());
      });
    }
    // Joined inside the Printed call, so that lines from every thread are captured and all saves
    // are done before the rows are counted.
    for (std::thread& t : threads) t.join();
  });
  EXPECT_TRUE(lines.empty()) << lines.front();
  // 4 devices with 20 saves each give 80 rows.
  EXPECT_EQ(rig.Rows().size(), static_cast<std::size_t>(kDevices * kEach));
}

}  // namespace
