/*
 * Bytes of both directions gather in one pending unit, which goes to the capture when something
 * ends it. Write and ReadChecked add to it, while Pause, Discard and Close flush it before they
 * call the line underneath. The mutex covers gathering and the capture's write but is released
 * during inner calls, so a waiting read does not hold up a writer.
 */
#include "host/capturing_line.h"

#include <sys/time.h>

#include <vector>

namespace {

// A unit this long is written even though it goes on: a packet stays
// well within the capture's snap length.
constexpr std::size_t kMaxUnit = 4096;

}  // namespace

CapturingLine::CapturingLine(std::shared_ptr<DuplexLine> inner, std::shared_ptr<PcapCapture> capture,
                             std::uint16_t port_index, ErrorSink on_error)
    : ForwardingLine(std::move(inner)),
      capture_(std::move(capture)),
      port_index_(port_index),
      name_(ForwardingLine::Name()),
      on_error_(std::move(on_error)) {}

CapturingLine::~CapturingLine() { Flush(); }

void CapturingLine::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

// The caller holds mutex_, which is not recursive: on_error_ runs under it and must not call back
// into this line.
void CapturingLine::FlushLocked() {
  if (unit_.bytes.empty()) return;
  const std::string line = capture_->Write(unit_);
  if (!line.empty() && on_error_) on_error_(line);
  unit_.bytes.clear();
}

void CapturingLine::AddLocked(CaptureUnit::Direction direction, bool parity_known, EnumParity parity,
                              const unsigned char* data, std::size_t len, bool parity_error) {
  if (len == 0) return;
  // With 4090 bytes gathered, 10 more would make 4100, so they start a new unit. A single chunk
  // above kMaxUnit is not split.
  const bool continues = !unit_.bytes.empty() && unit_.direction == direction && unit_.parity_known == parity_known &&
                         unit_.parity == parity && unit_.bytes.size() + len <= kMaxUnit;
  if (!continues) {
    FlushLocked();
    unit_.direction = direction;
    unit_.parity_known = parity_known;
    unit_.parity = parity;
    unit_.parity_error = false;
    unit_.port_index = port_index_;
    unit_.port_name = name_;
    gettimeofday(&unit_.time, nullptr);
  }
  // One bad chunk marks the whole unit until the next one starts.
  unit_.parity_error = unit_.parity_error || parity_error;
  unit_.bytes.insert(unit_.bytes.end(), data, data + len);
}

void CapturingLine::Close() {
  Flush();
  inner()->Close();
}

bool CapturingLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  {
    // Recorded before sending, so a reply read on another thread cannot land ahead of its request;
    // a failed write is therefore captured too.
    std::lock_guard<std::mutex> lock(mutex_);
    AddLocked(CaptureUnit::Direction::kTx, true, parity, data, len, false);
  }
  return inner()->Write(data, len, parity);
}

void CapturingLine::Pause(int ms) {
  Flush();
  inner()->Pause(ms);
}

long CapturingLine::Read(unsigned char* buf, std::size_t cap, int timeout_ms) {
  std::vector<unsigned char> errors(cap);
  return ReadChecked(buf, errors.data(), cap, timeout_ms);
}

long CapturingLine::ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) {
  const long n = inner()->ReadChecked(buf, errors, cap, timeout_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative result ends the unit as a timeout does.
  if (n <= 0) {
    // Silence ends a reply.
    FlushLocked();
    return n;
  }
  bool failed = false;
  for (long i = 0; i < n; ++i) failed = failed || errors[i] != 0;
  AddLocked(CaptureUnit::Direction::kRx, false, PARITY_NONE, buf, static_cast<std::size_t>(n), failed);
  return n;
}

std::size_t CapturingLine::Discard() {
  Flush();
  return inner()->Discard();
}
