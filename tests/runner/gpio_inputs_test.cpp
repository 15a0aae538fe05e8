// Digital inputs from GPIO lines, through a fake chip: what the kernel's
// GPIO character device would hand libgpiod, edge by edge.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include "tests/support/wait_until.h"

#include "framework/qel_controller.h"
#include "runner/config.h"
#include "runner/gpio_inputs.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using qelhost::GpioInputConfig;
using qelhost::GpioInputs;
using qelhost::GpioLine;

const ptime kT0 = time_from_string("2024-03-05 14:07:09");

// A line whose edges the test sends: each is queued and a byte written to
// the pipe the inputs' thread polls, as an event fd would become readable.
class FakeGpioLine : public GpioLine {
 public:
  explicit FakeGpioLine(int value) : value_(value) {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~FakeGpioLine() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int Fd() const override { return fds_[0]; }
  int Value() override { return value_; }
  bool ReadEdge(Edge& edge) override {
    char byte;
    if (read(fds_[0], &byte, 1) != 1) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    edge = edges_.front();
    edges_.pop_front();
    return true;
  }
  void Send(int value, ptime at) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      edges_.push_back(Edge{value, at});
    }
    const char byte = 1;
    EXPECT_EQ(write(fds_[1], &byte, 1), 1);
  }

 private:
  int value_;
  int fds_[2];
  std::mutex mutex_;
  std::deque<Edge> edges_;
};

// The fake chip: one fake line per configured input, kept for the test.
struct FakeChip {
  std::vector<FakeGpioLine*> lines;
  std::vector<GpioInputConfig> opened;
  int start_value = 0;
  qelhost::GpioOpener Opener() {
    return [this](const GpioInputConfig& c) {
      if (c.chip == "absent") throw std::runtime_error("cannot open GPIO line 3 of absent: No such file or directory");
      opened.push_back(c);
      auto line = std::make_unique<FakeGpioLine>(start_value);
      lines.push_back(line.get());
      return line;
    };
  }
};

struct Seen {
  int channel;
  int value;
  ptime at;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  GpioInputs::Sink Sink() {
    return [this](int channel, int value, ptime at) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(Seen{channel, value, at});
    };
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

GpioInputConfig Input(int channel, int debounce_ms) {
  GpioInputConfig c;
  c.channel = channel;
  c.chip = "gpiochip0";
  c.line = static_cast<unsigned>(17 + channel);
  c.debounce_ms = debounce_ms;
  return c;
}

}  // namespace

// Without debounce every edge is a change, handed over in order with the
// edge's own time; the start value comes at once, without a time.
TEST(GpioInputs, EveryEdgeIsAChangeWithItsOwnTime) {
  FakeChip chip;
  chip.start_value = 1;
  Recorder rec;
  GpioInputs inputs({Input(0, 0), Input(2, 0)}, chip.Opener(), rec.Sink());
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.seen[0].value, 1);
  EXPECT_TRUE(rec.seen[0].at.is_special());
  inputs.Start();
  chip.lines[0]->Send(0, kT0);
  chip.lines[1]->Send(0, kT0 + milliseconds(5));
  chip.lines[0]->Send(1, kT0 + milliseconds(10));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 5; }));
  inputs.Stop();
  std::lock_guard<std::mutex> lock(rec.mutex);
  std::vector<std::pair<int, int>> line0;
  for (const Seen& s : rec.seen) {
    if (s.channel == 0 && !s.at.is_special())
      line0.push_back({s.value, static_cast<int>((s.at - kT0).total_milliseconds())});
  }
  EXPECT_EQ(line0, (std::vector<std::pair<int, int>>{{0, 0}, {1, 10}}));
}

// Stopped and started again, the inputs are followed as before: the stop
// does not outlast itself.
TEST(GpioInputs, AStartAfterAStopFollowsTheLinesAgain) {
  FakeChip chip;
  Recorder rec;
  GpioInputs inputs({Input(0, 0)}, chip.Opener(), rec.Sink());
  inputs.Start();
  inputs.Stop();
  inputs.Start();
  chip.lines[0]->Send(1, kT0);
  EXPECT_TRUE(WaitUntil([&] { return rec.Count() == 2; }));
  inputs.Stop();
}

// A contact that bounces: the change counts once the line has kept it for
// the debounce time, stamped with the edge that began it; a bounce that
// comes back to the value handed over is no change at all.
TEST(GpioInputs, ABouncingContactIsOneChangeStampedWithItsFirstEdge) {
  FakeChip chip;
  Recorder rec;
  auto controller = std::make_shared<QelController>();
  GpioInputs inputs({Input(0, 50)}, chip.Opener(), [&](int channel, int value, ptime at) {
    rec.Sink()(channel, value, at);
    if (at.is_special()) {
      controller->SetDi(channel, value);
    } else {
      controller->SetDiAt(channel, value, at);
    }
  });
  ptime changed;
  const char reader = 0;
  EXPECT_EQ(controller->TakeDi(&reader, 0, changed), 0);  // the device's first read
  inputs.Start();
  // Open, bouncing.
  chip.lines[0]->Send(1, kT0);
  chip.lines[0]->Send(0, kT0 + milliseconds(2));
  chip.lines[0]->Send(1, kT0 + milliseconds(4));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 2; }));
  // A glitch shorter than the debounce time: down and back up.
  chip.lines[0]->Send(0, kT0 + milliseconds(1000));
  chip.lines[0]->Send(1, kT0 + milliseconds(1001));
  // Closed.
  chip.lines[0]->Send(0, kT0 + milliseconds(2000));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 3; }));
  inputs.Stop();
  EXPECT_EQ(rec.seen[1].value, 1);
  EXPECT_EQ(rec.seen[1].at, kT0);
  EXPECT_EQ(rec.seen[2].value, 0);
  EXPECT_EQ(rec.seen[2].at, kT0 + milliseconds(2000));
  // The same queue as every other input: a device sees open, then closed.
  EXPECT_EQ(controller->TakeDi(&reader, 0, changed), 1);
  EXPECT_EQ(changed, kT0);
  EXPECT_EQ(controller->TakeDi(&reader, 0, changed), 0);
  EXPECT_EQ(changed, kT0 + milliseconds(2000));
}

TEST(GpioInputs, ALineThatCannotBeHadIsAnErrorNamingIt) {
  FakeChip chip;
  Recorder rec;
  GpioInputConfig bad = Input(0, 0);
  bad.chip = "absent";
  try {
    GpioInputs inputs({bad}, chip.Opener(), rec.Sink());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
  }
}

TEST(GpioInputs, ConfiguredInTheRunnersJson) {
  const std::string port = R"("ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}])";
  const qelhost::RunnerConfig c = qelhost::ParseConfig(
      R"({"plugins": ["p.so"], "gpio_inputs": [{"channel": 0, "chip": "gpiochip0", "line": 17, "active_low": true,
          "debounce_ms": 20}, {"channel": 1, "chip": "/dev/gpiochip1", "line": 3}], )" +
          port + "}",
      "site.json");
  ASSERT_EQ(c.gpio_inputs.size(), 2u);
  EXPECT_EQ(c.gpio_inputs[0].line, 17u);
  EXPECT_TRUE(c.gpio_inputs[0].active_low);
  EXPECT_EQ(c.gpio_inputs[0].debounce_ms, 20);
  EXPECT_EQ(c.gpio_inputs[1].chip, "/dev/gpiochip1");
  EXPECT_FALSE(c.gpio_inputs[1].active_low);
  EXPECT_EQ(c.gpio_inputs[1].debounce_ms, 0);
  const struct {
    std::string list;
    std::string error;
  } cases[] = {
      {R"({"channel": 0, "line": 1})", "site.json: gpio_inputs[0].chip: expected a non-empty text"},
      {R"({"channel": 0, "chip": "c", "line": 1, "pin": 2})",
       R"(site.json: gpio_inputs[0].pin: unknown key; the keys here are "channel", "chip", "line", "active_low" or )"
       R"("debounce_ms")"},
      {R"({"channel": 0, "chip": "c", "line": 1, "active_low": 1})",
       "site.json: gpio_inputs[0].active_low: expected true or false"},
      {R"({"channel": 0, "chip": "c", "line": 1}, {"channel": 0, "chip": "c", "line": 2})",
       "site.json: gpio_inputs[1].channel: input 0 is given twice (also gpio_inputs[0]); each input comes from one "
       "GPIO line"},
  };
  for (const auto& k : cases) {
    try {
      qelhost::ParseConfig(R"({"plugins": ["p.so"], "gpio_inputs": [)" + k.list + "], " + port + "}", "site.json");
      ADD_FAILURE() << "no error for " << k.list;
    } catch (const qelhost::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
}
