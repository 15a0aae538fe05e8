#include "runner/gpio_inputs.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace qelhost {

GpioInputs::GpioInputs(const std::vector<GpioInputConfig>& inputs, const GpioOpener& open, Sink sink)
    : sink_(std::move(sink)) {
  for (const GpioInputConfig& config : inputs) {
    Input input;
    input.config = config;
    input.line = open(config);
    input.stable = input.line->Value();
    sink_(config.channel, input.stable, boost::posix_time::ptime());
    inputs_.push_back(std::move(input));
  }
  // Non-blocking, so that Stop can empty it without waiting.
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("GPIO inputs: pipe: ") + std::strerror(errno));
}

GpioInputs::~GpioInputs() {
  Stop();
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void GpioInputs::Start() {
  if (inputs_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void GpioInputs::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  if (write(stop_pipe_[1], &byte, 1) < 0) {
    // The pipe cannot be full with one byte in it; nothing else to do.
  }
  thread_.join();
  // The stop byte, taken away: left in the pipe, it would end the thread of
  // the next Start at once.
  char left[16];
  while (read(stop_pipe_[0], left, sizeof left) > 0) {
  }
}

// A change counts once the line has kept a value for the debounce time
// after its last edge. Its time is that of the first edge since the line
// was last settled, so the door event is stamped when the door moved, not
// when the bouncing stopped; a line that settles back on the value handed
// over (a glitch) is no change at all.
void GpioInputs::OnEdge(Input& input, const GpioLine::Edge& edge) {
  // Edges are stamped by the kernel: one that came the debounce time after
  // the last settled the line before it, however late this thread reads it.
  if (input.pending && edge.at - input.last_edge >= boost::posix_time::milliseconds(input.config.debounce_ms)) {
    Settle(input);
  }
  input.last_edge = edge.at;
  if (input.pending) {
    input.pending->value = edge.value;
  } else if (edge.value != input.stable) {
    input.pending = edge;
  } else {
    return;
  }
  input.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(input.config.debounce_ms);
}

void GpioInputs::HandOverDue() {
  const auto now = std::chrono::steady_clock::now();
  for (Input& input : inputs_) {
    if (input.pending && now >= input.due) Settle(input);
  }
}

void GpioInputs::Settle(Input& input) {
  if (input.pending->value != input.stable) {
    input.stable = input.pending->value;
    sink_(input.config.channel, input.stable, input.pending->at);
  }
  input.pending.reset();
}

void GpioInputs::Loop() {
  std::vector<pollfd> fds(inputs_.size() + 1);
  for (std::size_t i = 0; i < inputs_.size(); ++i) fds[i] = {inputs_[i].line->Fd(), POLLIN, 0};
  fds.back() = {stop_pipe_[0], POLLIN, 0};
  for (;;) {
    int timeout_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Input& input : inputs_) {
      if (!input.pending) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(input.due - now).count() + 1;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                  : std::min(timeout_ms, static_cast<int>(std::max<long long>(left, 0)));
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) return;
    if (fds.back().revents != 0) return;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      GpioLine::Edge edge;
      if (inputs_[i].line->ReadEdge(edge)) OnEdge(inputs_[i], edge);
    }
    HandOverDue();
  }
}

}  // namespace qelhost
