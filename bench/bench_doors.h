#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "framework/qel_controller.h"
#include "tests/support/door_probe.h"

// Door devices as the runner makes them: constructed and initialised, with
// bus addresses 1, 2, ... and data ids 100, 101, ...; each opens its own
// connection to "QelDevice.db" in the current folder at its first save.
std::vector<std::unique_ptr<DoorProbe>> MakeDoors(const std::shared_ptr<QelController>& controller, int count);

// A fixed event time, so that every saved row is alike.
boost::posix_time::ptime BenchEventTime();

// Seconds since an arbitrary start, from the monotonic clock.
double NowSeconds();
// CPU seconds the calling thread has used.
double ThreadCpuSeconds();
