/*
 * Appends writes and pauses to one in-memory list, which readers get as a copy, as text or as bare
 * bytes. The methods hold the same mutex for their whole body, so one thread can read while
 * another records. The open flag is only reported back: a write on a closed line is recorded and
 * succeeds too.
 */
#include "tests/support/recording_line.h"

#include <cstdio>

bool RecordingLine::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_calls_;
  open_ = true;
  return true;
}

void RecordingLine::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

bool RecordingLine::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool RecordingLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The bytes are copied, so the caller may reuse its buffer at once.
  events_.push_back(Event{Event::Kind::kWrite, std::vector<unsigned char>(data, data + len), parity, 0});
  return true;
}

void RecordingLine::Pause(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(Event{Event::Kind::kPause, {}, PARITY_NONE, ms});
}

std::vector<RecordingLine::Event> RecordingLine::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::string RecordingLine::Transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  char hex[3];
  for (const Event& e : events_) {
    if (!out.empty()) out += ' ';
    if (e.kind == Event::Kind::kPause) {
      out += 'P' + std::to_string(e.ms);
      continue;
    }
    out += 'W' + std::to_string(static_cast<int>(e.parity)) + ':';
    for (unsigned char b : e.bytes) {
      // Two digits and the terminator fill hex exactly: byte 5 becomes "05".
      std::snprintf(hex, sizeof hex, "%02X", b);
      out += hex;
    }
  }
  return out;
}

std::vector<unsigned char> RecordingLine::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<unsigned char> out;
  // A pause holds no bytes and so adds nothing.
  for (const Event& e : events_) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

int RecordingLine::OpenCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_calls_;
}

void RecordingLine::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The open flag and the open count stay as they are.
  events_.clear();
}
