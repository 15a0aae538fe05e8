#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

namespace qelhost {

// A digital input of the unit that comes from a GPIO line: "gpio_inputs" in
// the runner's configuration.
struct GpioInputConfig {
  int channel = 0;    // the unit's zero-based input, as in digital_inputs and ctl di
  std::string chip;   // "gpiochip0", "/dev/gpiochip0" or the chip's label
  unsigned line = 0;  // the line's offset on the chip
  bool active_low = false;
  int debounce_ms = 0;  // a change counts once the line has kept it this long
};

// One requested GPIO line, as GpioInputs sees it: libgpiod's on a unit
// (OpenGpiodLine), a fake in the tests.
class GpioLine {
 public:
  struct Edge {
    int value = 0;                // after the edge, active-low applied
    boost::posix_time::ptime at;  // local time of the edge
  };
  virtual ~GpioLine() = default;
  // Readable while an edge waits to be read.
  virtual int Fd() const = 0;
  // The line's value now, active-low applied.
  virtual int Value() = 0;
  // Reads one waiting edge; false when none could be read.
  virtual bool ReadEdge(Edge& edge) = 0;
};

// Opens and requests a line for both edges; throws std::runtime_error naming
// the chip and line when it cannot.
using GpioOpener = std::function<std::unique_ptr<GpioLine>(const GpioInputConfig&)>;

// Follows GPIO lines on a thread of its own and hands each debounced change
// of value, with the time of the edge that began it, to the sink: the
// controller's SetDiAt, whose queue keeps it until the device has read it.
// A line's value at the start is handed over at construction.
class GpioInputs {
 public:
  using Sink = std::function<void(int channel, int value, boost::posix_time::ptime at)>;

  // Throws std::runtime_error when a line cannot be opened.
  GpioInputs(const std::vector<GpioInputConfig>& inputs, const GpioOpener& open, Sink sink);
  ~GpioInputs();
  GpioInputs(const GpioInputs&) = delete;
  GpioInputs& operator=(const GpioInputs&) = delete;

  void Start();
  void Stop();

 private:
  struct Input {
    GpioInputConfig config;
    std::unique_ptr<GpioLine> line;
    int stable = 0;                         // the value last handed over
    std::optional<GpioLine::Edge> pending;  // a change not yet stable long enough
    std::chrono::steady_clock::time_point due{};
    boost::posix_time::ptime last_edge;
  };
  void Loop();
  void OnEdge(Input& input, const GpioLine::Edge& edge);
  void HandOverDue();
  // Ends an unsettled stretch: its last value is handed over when it differs.
  void Settle(Input& input);

  std::vector<Input> inputs_;
  Sink sink_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qelhost
