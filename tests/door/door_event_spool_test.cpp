// Door events waiting for the store, kept on disk beside the event database:
// the file's format and its damage, and a device that stops or crashes in an
// outage and stores the events at its next start, once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "door/door_event_spool.h"
#include "tests/support/door_rig.h"
#include "tests/support/event_database.h"
#include "tests/support/printed.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace spool_test {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const char kOpened[] = "开关门记录-开启";
const char kClosed[] = "开关门记录-关闭";
const char kSpool[] = "QelDevice.db.door-17.spool";

hxwpa31_event Transition(int second, const char* reason) {
  hxwpa31_event e;
  e.data_id = 17;
  e.ReaderChannel = -56;
  e.EventType = 0;
  e.Reason = reason;
  e.EventTime = ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, second));
  return e;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool SameEvent(const hxwpa31_event& a, const hxwpa31_event& b) {
  return a.data_id == b.data_id && a.EventTime == b.EventTime && a.ReaderChannel == b.ReaderChannel &&
         a.EventType == b.EventType && a.CardNo == b.CardNo && a.Reason == b.Reason;
}

// Two entries appended, then the file as a crash or a disk fault left it:
// what reading it gives back.
struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& two_lines);
  std::size_t events;
  std::size_t damaged;
};

const DamageCase kDamage[] = {
    {"intact", [](const std::string& t) { return t; }, 2, 0},
    {"second append cut short", [](const std::string& t) { return t.substr(0, t.size() - 5); }, 1, 1},
    {"cut just before its newline", [](const std::string& t) { return t.substr(0, t.size() - 1); }, 1, 1},
    {"a byte of the first changed",
     [](const std::string& t) {
       std::string s = t;
       s[20] = s[20] == '1' ? '2' : '1';
       return s;
     },
     1, 1},
    {"garbage line between",
     [](const std::string& t) { return t.substr(0, t.find('\n') + 1) + "xyz\n" + t.substr(t.find('\n') + 1); }, 2, 1},
    {"empty file", [](const std::string&) { return std::string(); }, 0, 0},
};

TEST(DoorEventSpool, ReadingBackSkipsOnlyTheDamagedEntries) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DoorEventSpool spool;
    spool.SetPath(dir.File("s.spool"));
    std::string error;
    ASSERT_TRUE(spool.Append(Transition(1, kOpened), error)) << error;
    ASSERT_TRUE(spool.Append(Transition(2, kClosed), error)) << error;
    Spit(spool.path(), c.damage(Slurp(spool.path())));
    const DoorEventSpool::ReadBack back = spool.Read();
    EXPECT_EQ(back.events.size(), c.events);
    EXPECT_EQ(back.damaged, c.damaged);
    EXPECT_EQ(back.error, "");
    if (c.events == 2) {
      EXPECT_TRUE(SameEvent(back.events[1], Transition(2, kClosed)));
    }
    if (c.events >= 1 && c.damaged == 0) {
      EXPECT_TRUE(SameEvent(back.events[0], Transition(1, kOpened)));
    }
  }
}

TEST(DoorEventSpool, EntriesKeepEveryFieldAndTheFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  DoorEventSpool spool;
  spool.SetPath(dir.File("s.spool"));
  EXPECT_TRUE(spool.Read().events.empty());  // absent: nothing, no error
  EXPECT_EQ(spool.Read().error, "");
  hxwpa31_event odd = Transition(3, kOpened);
  odd.CardNo = "0012";
  odd.EventType = 14;
  odd.EventTime += boost::posix_time::microseconds(250000);
  const mode_t old = ::umask(0);
  std::string error;
  const bool appended = spool.Append(odd, error);
  ::umask(old);
  ASSERT_TRUE(appended) << error;
  struct stat st;
  ASSERT_EQ(::stat(spool.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const DoorEventSpool::ReadBack back = spool.Read();
  ASSERT_EQ(back.events.size(), 1u);
  EXPECT_TRUE(SameEvent(back.events[0], odd));

  ASSERT_TRUE(spool.Rewrite({Transition(4, kClosed)}, error)) << error;
  ASSERT_EQ(spool.Read().events.size(), 1u);
  EXPECT_TRUE(SameEvent(spool.Read().events[0], Transition(4, kClosed)));
  ASSERT_TRUE(spool.Clear(error)) << error;
  EXPECT_FALSE(std::filesystem::exists(spool.path()));
  EXPECT_TRUE(spool.Clear(error));  // nothing to remove is no failure
}

// A device in an outage (no database file), its transitions waiting.
struct Outage {
  Outage() : rig(17, 200, 1, /*with_database=*/false) {}

  // Four transitions the store refuses; each on disk once it is counted.
  void FourTransitions() {
    Printed([&] {
      for (int i = 0; i < 4; ++i) {
        rig.controller->SetDi(0, i % 2 == 0 ? 1 : 0);
        rig.device->OnDiChange();
        rig.AdvanceClock(seconds(1));
        EXPECT_EQ(Lines(rig.dir.File(kSpool)), static_cast<std::size_t>(i + 1));
      }
    });
  }

  static std::size_t Lines(const std::string& path) {
    const std::string text = Slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The next round past the retries' back-off stores what waits.
  void Round(DoorProbe& device) {
    rig.AdvanceClock(seconds(120));
    Printed([&] { device.RefreshStatus(); });
  }

  std::vector<std::string> Reasons() const {
    std::vector<std::string> reasons;
    for (const DoorRig::Row& row : rig.Rows()) reasons.push_back(row.Reason);
    return reasons;
  }

  DoorRig rig;
};

const std::vector<std::string> kFour = {kOpened, kClosed, kOpened, kClosed};

// A stop runs the destructor, a crash does not: the second device here is
// made while the first still lives, so it finds only what was on disk.
TEST(DoorEventSpool, DoorEventsWaitingInAnOutageSurviveAStopAndACrash) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "stop");
    Outage o;
    o.FourTransitions();
    if (!crash) o.rig.device.reset();
    CreateEventDatabase();
    std::unique_ptr<DoorProbe> next = o.rig.Restarted();
    o.Round(*next);
    EXPECT_EQ(o.Reasons(), kFour);
    EXPECT_FALSE(std::filesystem::exists(o.rig.dir.File(kSpool)));
    for (const DoorRig::Row& row : o.rig.Rows()) EXPECT_EQ(row.ReaderChannel, -56);
    bool told = false;
    for (const std::string& line : o.rig.controller->RecentLogs()) {
      told = told || line.find("4 door events kept through the last stop") != std::string::npos;
    }
    EXPECT_TRUE(told);
    o.Round(*next);  // nothing is stored twice
    EXPECT_EQ(o.Reasons().size(), 4u);
    next.reset();
  }
}

// The run that stopped committed them and stopped before removing the file.
TEST(DoorEventSpool, EventsAlreadyCommittedBeforeTheStopAreNotStoredAgain) {
  Outage o;
  o.FourTransitions();
  const std::string kept = Slurp(o.rig.dir.File(kSpool));
  CreateEventDatabase();
  o.Round(*o.rig.device);
  ASSERT_EQ(o.Reasons(), kFour);
  o.rig.device.reset();
  Spit(o.rig.dir.File(kSpool), kept);  // as if the removal never happened
  std::unique_ptr<DoorProbe> next = o.rig.Restarted();
  o.Round(*next);
  EXPECT_EQ(o.Reasons(), kFour);
  EXPECT_FALSE(std::filesystem::exists(o.rig.dir.File(kSpool)));
}

// A crash in the middle of the fourth append: three are stored, the torn
// entry is reported, and the spool takes new entries cleanly again.
TEST(DoorEventSpool, ATornLastEntryLosesOnlyItselfAndIsReported) {
  Outage o;
  o.FourTransitions();
  const std::string kept = Slurp(o.rig.dir.File(kSpool));
  o.rig.device.reset();
  Spit(o.rig.dir.File(kSpool), kept.substr(0, kept.size() - 7));
  std::unique_ptr<DoorProbe> next = o.rig.Restarted();
  bool reported = false;
  for (const std::string& line : o.rig.controller->RecentLogs()) {
    reported = reported || line.find("1 damaged entries dropped") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  // Still no database: one more transition joins the three on disk.
  o.rig.controller->SetDi(0, 1);
  Printed([&] { next->OnDiChange(); });
  EXPECT_EQ(Outage::Lines(o.rig.dir.File(kSpool)), 4u);
  CreateEventDatabase();
  o.Round(*next);
  EXPECT_EQ(o.Reasons(), (std::vector<std::string>{kOpened, kClosed, kOpened, kOpened}));
}

}  // namespace spool_test

namespace spool_test {

// A spool that cannot be written (here a folder in its place, which stops
// root too): the event still waits in memory, the failure is logged once,
// and a stop says plainly that what waits is lost.
TEST(DoorEventSpool, ASpoolThatCannotBeWrittenIsLoggedOnceAndTheEventsWaitInMemory) {
  Outage o;
  o.rig.device.reset();
  std::filesystem::create_directory(o.rig.dir.File(kSpool));
  o.rig.device = o.rig.Restarted();
  Printed([&] {
    for (int i = 0; i < 2; ++i) {
      o.rig.controller->SetDi(0, i % 2 == 0 ? 1 : 0);
      o.rig.device->OnDiChange();
    }
  });
  std::size_t errors = 0;
  for (const std::string& line : o.rig.controller->RecentLogs()) {
    errors += line.find("error: door event spool: cannot open") != std::string::npos;
  }
  EXPECT_EQ(errors, 1u);
  o.rig.device.reset();
  std::size_t lost = 0;
  for (const std::string& line : o.rig.controller->RecentLogs()) {
    lost += line.find("door event not stored: ") != std::string::npos;
  }
  EXPECT_EQ(lost, 2u);
}

}  // namespace spool_test
