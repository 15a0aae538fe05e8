// A swipe record committed and then handed out again by the controller,
// because the device stopped before its acknowledgement went out: known by
// door_unacked_record and acknowledged without a second row. Only the first
// record of a readout right after an unacknowledged commit is taken so; a
// genuine second swipe of the same card in the same minute is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/door_rig.h"
#include "tests/support/sql_file.h"

namespace resend_test {

const char kHeader[] = "FA FA FA 18 03 05";
const char kCard1[] = "00 12 D6 87 0E 07";  // card 1234567 at 14:07
const char kCard2[] = "00 00 00 2A 0E 07";  // card 42 at 14:07

int Feed(DoorProbe& device, const char* hex) {
  std::vector<unsigned char> bytes = Hex(hex);
  return device.process(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// Poll, count reply for `records.size()` records, the date header, then the
// records: what the device sent after each record.
std::vector<std::string> Readout(DoorRig& rig, DoorProbe& device, const std::vector<const char*>& records,
                                 std::size_t fed = SIZE_MAX) {
  device.RefreshStatus();
  Feed(device, "02");
  char count[32];
  std::snprintf(count, sizeof count, "26 26 06 06 00 %02zX 5C", records.size());
  Feed(device, count);
  Feed(device, kHeader);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < records.size() && i < fed; ++i) {
    rig.line->Clear();
    Feed(device, records[i]);
    sent.push_back(rig.line->Transcript());
  }
  return sent;
}

// Card numbers of the swipe rows (a restart may add a door event).
std::vector<std::string> Cards(const DoorRig& rig) {
  std::vector<std::string> cards;
  for (const DoorRig::Row& row : rig.Rows()) {
    if (row.EventType != 0) cards.push_back(row.CardNo);
  }
  return cards;
}

std::string UnackedRows() { return SqlFile().Scalar("SELECT count(*) FROM door_unacked_record").value_or("no table"); }

// The first device committed card 1234567 and stopped there: its
// acknowledgement, as far as the file can tell, may never have gone out.
struct AfterACrash {
  AfterACrash() {
    Readout(rig, *rig.device, {kCard1, kCard2}, 1);
    EXPECT_EQ(Cards(rig), std::vector<std::string>{"1234567"});
    EXPECT_EQ(UnackedRows(), "1");
    next = rig.Restarted();
  }
  DoorRig rig;
  std::unique_ptr<DoorProbe> next;
};

TEST(UnackedRecord, TheRecordSentAgainFirstAfterACrashIsAcknowledgedAndNotStoredAgain) {
  AfterACrash c;
  const std::vector<std::string> sent = Readout(c.rig, *c.next, {kCard1, kCard2});
  EXPECT_EQ(sent, (std::vector<std::string>{"W4:26FA P150", "W4:26 P150"}));
  EXPECT_EQ(Cards(c.rig), (std::vector<std::string>{"1234567", "42"}));
  EXPECT_EQ(UnackedRows(), "0");  // cleared after the last acknowledgement
  bool told = false;
  for (const std::string& line : c.rig.controller->RecentLogs()) {
    told = told || line.find("came again after a stop before its acknowledgement: it is event 1") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

// What else may come first after the crash, and what is stored.
struct FirstCase {
  const char* name;
  std::vector<const char*> records;
  std::vector<std::string> cards;  // every row after the readout
};

TEST(UnackedRecord, OnlyThatRecordAsTheFirstOfTheReadoutIsTakenForTheResend) {
  const FirstCase cases[] = {
      // The acknowledgement did go out: the controller goes on with the next.
      {"the next record first", {kCard2}, {"1234567", "42"}},
      // The same card in the same minute, but not first: a second swipe.
      {"the same bytes second", {kCard2, kCard1}, {"1234567", "42", "1234567"}},
      // Resent, and then a genuine second swipe just like it.
      {"resent then swiped again alike", {kCard1, kCard1}, {"1234567", "1234567"}},
  };
  for (const FirstCase& f : cases) {
    SCOPED_TRACE(f.name);
    AfterACrash c;
    Readout(c.rig, *c.next, f.records);
    EXPECT_EQ(Cards(c.rig), f.cards);
  }
}

TEST(UnackedRecord, TheSameRecordUnderAnotherDateIsStored) {
  AfterACrash c;
  c.next->RefreshStatus();
  Feed(*c.next, "02");
  Feed(*c.next, "26 26 06 06 00 01 5C");
  Feed(*c.next, "FA FA FA 18 03 06");
  Feed(*c.next, kCard1);
  EXPECT_EQ(Cards(c.rig), (std::vector<std::string>{"1234567", "1234567"}));
}

// Without a crash every commit is acknowledged: the same card swiped again
// in the same minute and read out by the next readout is a second event.
TEST(UnackedRecord, AGenuineSecondSwipeInTheSameMinuteIsStoredWhileTheDeviceRuns) {
  DoorRig rig;
  EXPECT_EQ(Readout(rig, *rig.device, {kCard1}), std::vector<std::string>{"W4:26 P150"});
  EXPECT_EQ(UnackedRows(), "0");
  Readout(rig, *rig.device, {kCard1});
  EXPECT_EQ(Cards(rig), (std::vector<std::string>{"1234567", "1234567"}));
  // And so after a restart that followed a readout that ended.
  std::unique_ptr<DoorProbe> next = rig.Restarted();
  Readout(rig, *next, {kCard1});
  const std::vector<std::string> cards = Cards(rig);
  EXPECT_EQ(std::count(cards.begin(), cards.end(), "1234567"), 3);
}

// A readout that stops without its last acknowledgement (the controller went
// quiet) leaves the row naming an acknowledged record; the next round
// clears it.
TEST(UnackedRecord, AReadoutCutShortHasItsRowClearedByTheNextRound) {
  DoorRig rig;
  Readout(rig, *rig.device, {kCard1, kCard2}, 1);
  EXPECT_EQ(UnackedRows(), "1");
  rig.device->RefreshStatus();
  EXPECT_EQ(UnackedRows(), "0");
}

}  // namespace resend_test
