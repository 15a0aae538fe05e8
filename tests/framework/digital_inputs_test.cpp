#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/digital_inputs.h"
#include "framework/qel_controller.h"
#include "tests/support/door_rig.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2024-03-05 14:07:09");
char reader_a;
char reader_b;
const void* const kA = &reader_a;
const void* const kB = &reader_b;

struct Seen {
  int value;
  ptime changed;
};

std::vector<Seen> TakeAll(DigitalInputs& inputs, const void* reader, int channel, int count) {
  std::vector<Seen> seen;
  for (int i = 0; i < count; ++i) {
    const DigitalInputs::Reading r = inputs.Take(reader, channel);
    seen.push_back(Seen{r.value, r.changed});
  }
  return seen;
}

}  // namespace

// A reader that reads once a round gets each change in order with its time,
// however many came between two of its reads, then the current value.
TEST(DigitalInputs, EveryChangeReachesEachReaderInOrderWithItsTime) {
  DigitalInputs inputs;
  inputs.Set(0, 0, kT0);
  EXPECT_EQ(inputs.Take(kA, 0).value, 0);  // first read: the current value, nothing replayed
  EXPECT_EQ(inputs.Take(kB, 0).value, 0);
  inputs.Set(0, 1, kT0 + seconds(1));
  inputs.Set(0, 1, kT0 + seconds(2));  // no change
  inputs.Set(0, 0, kT0 + seconds(3));
  inputs.Set(0, 1, kT0 + seconds(4));
  EXPECT_TRUE(inputs.Waiting(kA));
  const std::vector<Seen> a = TakeAll(inputs, kA, 0, 5);
  const int values[] = {1, 0, 1, 1, 1};
  const ptime times[] = {kT0 + seconds(1), kT0 + seconds(3), kT0 + seconds(4), ptime(), ptime()};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a[i].value, values[i]) << i;
    EXPECT_EQ(a[i].changed, times[i]) << i;
  }
  EXPECT_FALSE(inputs.Waiting(kA));
  // The other reader was not robbed of them.
  EXPECT_TRUE(inputs.Waiting(kB));
  EXPECT_EQ(inputs.Take(kB, 0).value, 1);
  EXPECT_EQ(inputs.Take(kB, 0).value, 0);
  EXPECT_EQ(inputs.Current(0), 1);
  EXPECT_EQ(inputs.Take(kA, 7).value, -1);
  EXPECT_EQ(inputs.Current(7), -1);
}

TEST(DigitalInputs, AFullQueueDropsTheOldestAndSaysSoOnceUntilItDrains) {
  DigitalInputs inputs;
  inputs.Set(3, 0, kT0);
  inputs.Take(kA, 3);
  std::vector<std::string> lines;
  const std::size_t n = DigitalInputs::kQueueLength + 10;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string line = inputs.Set(3, static_cast<int>(i % 2), kT0 + seconds(static_cast<long>(i)));
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("digital input 3"), std::string::npos) << lines[0];
  // The reader resumes at the oldest change kept: the 11th.
  EXPECT_EQ(inputs.Take(kA, 3).changed, kT0 + seconds(11));
  while (inputs.Waiting(kA)) inputs.Take(kA, 3);
  EXPECT_EQ(inputs.Take(kA, 3).value, static_cast<int>(n % 2));
  for (std::size_t i = 0; i <= DigitalInputs::kQueueLength; ++i) {
    const std::string line = inputs.Set(3, static_cast<int>((n + i + 1) % 2), kT0);
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 2u);  // drained in between: the next overflow is logged again
}

TEST(DigitalInputs, AForgottenReaderHoldsNothingBack) {
  DigitalInputs inputs;
  inputs.Set(0, 0, kT0);
  inputs.Take(kA, 0);
  inputs.Forget(kA);
  std::vector<std::string> lines;
  for (std::size_t i = 1; i <= DigitalInputs::kQueueLength * 2; ++i) {
    const std::string line = inputs.Set(0, static_cast<int>(i % 2), kT0);
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_TRUE(lines.empty());
}

// The door device reads its contact once a round: an opening and its
// closing between two rounds are both stored, each with the time it came.
TEST(DigitalInputs, TheDoorStoresAnOpeningAndItsClosingThatCameBetweenTwoRounds) {
  DoorRig rig;
  rig.controller->SetDi(0, 0);
  rig.device->RefreshStatus();
  rig.controller->SetDi(0, 1);
  rig.controller->SetDi(0, 0);
  EXPECT_TRUE(rig.device->DiChangesWaiting());
  rig.device->RefreshStatus();
  EXPECT_EQ(rig.device->door_data_.door_state, 1);
  EXPECT_FALSE(rig.device->DiChangeTime(0).is_special());
  rig.device->RefreshStatus();
  EXPECT_EQ(rig.device->door_data_.door_state, 0);
  EXPECT_FALSE(rig.device->DiChangesWaiting());
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, "开关门记录-开启");
  EXPECT_EQ(rows[1].Reason, "开关门记录-关闭");
  rig.device->RefreshStatus();
  EXPECT_TRUE(rig.device->DiChangeTime(0).is_special());
}
