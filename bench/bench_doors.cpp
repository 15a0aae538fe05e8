/*
 * Builds the initialised doors that benchmarks drive, and supplies their fixed event time and the
 * wall and CPU clocks to time them with; the functions share no state.
 */
#include "bench/bench_doors.h"

#include <time.h>

#include <chrono>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

std::vector<std::unique_ptr<DoorProbe>> MakeDoors(const std::shared_ptr<QelController>& controller, int count) {
  std::vector<std::unique_ptr<DoorProbe>> doors;
  for (int i = 0; i < count; ++i) {
    doors.push_back(std::make_unique<DoorProbe>());
    Json::Value settings;
    settings["appSetting"]["doorId"] = 1 + i;
    settings["appSetting"]["diId"] = 1;
    doors.back()->Init(controller, 100 + static_cast<unsigned int>(i), settings);
  }
  return doors;
}

boost::posix_time::ptime BenchEventTime() {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, 9));
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both readings of a difference must come from the same thread, as each has its own count; 2 s and
// 500000000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
