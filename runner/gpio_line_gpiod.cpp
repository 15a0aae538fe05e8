/*
 * Gives GpioInputs real lines through libgpiod. OpenGpiodLine looks the chip up, takes the line,
 * requests its edges and hands both handles to a GpiodLine, which owns them from then on. The loop
 * in GpioInputs polls Fd() and reads one edge with ReadEdge() when it is readable, getting a
 * logical value and a local time. GpiodLineProblem stops after opening the chip and counting its
 * lines.
 */
#include "runner/gpio_line_gpiod.h"

#include <gpiod.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"

namespace qelhost {
namespace {

class GpiodLine : public GpioLine {
 public:
  GpiodLine(gpiod_chip* chip, gpiod_line* line) : chip_(chip), line_(line) {}
  ~GpiodLine() override {
    // The line goes first: closing the chip frees its line handles, so line_ must not be used
    // afterwards.
    gpiod_line_release(line_);
    gpiod_chip_close(chip_);
  }
  int Fd() const override { return gpiod_line_event_get_fd(line_); }
  int Value() override { return gpiod_line_get_value(line_); }
  bool ReadEdge(Edge& edge) override {
    gpiod_line_event event;
    if (gpiod_line_event_read(line_, &event) != 0) return false;
    // The line is requested with its active-low flag, so rising means "became active" and gives 1,
    // in the same sense as Value().
    edge.value = event.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? 1 : 0;
    edge.at = LocalTimeOf(event.ts);
    return true;
  }

 private:
  // The kernel stamps edges on its monotonic clock; the unit's local time of
  // the edge is now less the edge's age. An age that makes no sense (a
  // kernel stamping on the real-time clock) gives now.
  static boost::posix_time::ptime LocalTimeOf(const timespec& ts) {
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond part may be negative and is made good by the seconds: an edge at 100.9 s read
    // at 102.1 s gives 2000000 - 800000 = 1200000 us.
    const long long age_us = (static_cast<long long>(mono.tv_sec) - ts.tv_sec) * 1000000LL +
                             (static_cast<long long>(mono.tv_nsec) - ts.tv_nsec) / 1000;
    const boost::posix_time::ptime now = LocalClock::NowMicro();
    if (age_us < 0 || age_us > 60LL * 1000000LL) return now;
    return now - boost::posix_time::microseconds(age_us);
  }

  gpiod_chip* chip_;
  gpiod_line* line_;
};

}  // namespace

std::unique_ptr<GpioLine> OpenGpiodLine(const GpioInputConfig& config) {
  const std::string what = "GPIO line " + std::to_string(config.line) + " of " + config.chip;
  gpiod_chip* chip = gpiod_chip_open_lookup(config.chip.c_str());
  if (chip == nullptr) throw std::runtime_error("cannot open " + what + ": " + std::strerror(errno));
  gpiod_line* line = gpiod_chip_get_line(chip, config.line);
  if (line == nullptr) {
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    gpiod_chip_close(chip);
    throw std::runtime_error("cannot open " + what + ": " + std::strerror(err));
  }
  gpiod_line_request_config request;
  std::memset(&request, 0, sizeof request);
  request.consumer = "qelhost";
  request.request_type = GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
  request.flags = config.active_low ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
  if (gpiod_line_request(line, &request, 0) != 0) {
    const int err = errno;
    gpiod_chip_close(chip);
    throw std::runtime_error("cannot request " + what + " for its edges: " + std::strerror(err));
  }
  return std::make_unique<GpiodLine>(chip, line);
}

std::optional<std::string> GpiodLineProblem(const GpioInputConfig& config, const std::string& where) {
  gpiod_chip* chip = gpiod_chip_open_lookup(config.chip.c_str());
  if (chip == nullptr) {
    return where + ".chip: cannot open GPIO chip " + config.chip + ": " + std::strerror(errno) +
           "; expected a chip of this unit, by its path (/dev/gpiochip0), its name (gpiochip0) or its label";
  }
  // Read while the chip is open; the handle is gone after the close.
  const unsigned lines = gpiod_chip_num_lines(chip);
  gpiod_chip_close(chip);
  if (config.line >= lines) {
    // `lines` is unsigned, so 0 - 1 would wrap to a huge number. With 54 lines, offset 53 passes
    // and 54 is answered "expected 0 to 53".
    return where + ".line: " + config.chip + " has no line " + std::to_string(config.line) + "; expected 0 to " +
           std::to_string(lines == 0 ? 0 : lines - 1);
  }
  return std::nullopt;
}

}  // namespace qelhost
