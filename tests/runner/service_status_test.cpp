// The STATUS= line `systemctl status` shows, from the runner's snapshot.
#include <string>

#include <gtest/gtest.h>

#include "runner/runner_status.h"
#include "runner/service_status.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::LinkState;

// Builds runner snapshots by hand, one device per given link state, and checks that the service
// text counts them by state and then ends with the event part. No runner is started: only the ids
// and link states are set, and the other fields keep their defaults.
qelhost::RunnerStatus Doors(std::initializer_list<LinkState> states) {
  qelhost::RunnerStatus status;
  unsigned int id = 17;
  for (const LinkState state : states) {
    qelhost::DeviceStatus device;
    // Ids run upwards from 17 in list order, so three states give 17, 18 and 19.
    device.data_id = id++;
    device.link.state = state;
    status.devices.push_back(device);
  }
  return status;
}

TEST(ServiceStatusText, CountsTheDoorsByLinkStateBeforeTheNewestEvent) {
  TempDir dir;
  const struct {
    qelhost::RunnerStatus status;
    const char* doors;
  } cases[] = {
      {Doors({}), "doors: 0 online, 0 stale, 0 offline; "},
      {Doors({LinkState::kOnline, LinkState::kOffline, LinkState::kOnline}), "doors: 2 online, 0 stale, 1 offline; "},
      {Doors({LinkState::kStale, LinkState::kOffline}), "doors: 0 online, 1 stale, 1 offline; "},
  };
  for (const auto& c : cases) {
    // No database there: no event to show.
    EXPECT_EQ(qelhost::ServiceStatusText(c.status, dir.File("QelDevice.db")), std::string(c.doors) + "no event stored");
  }
}

}  // namespace
