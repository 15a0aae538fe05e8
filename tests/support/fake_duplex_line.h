#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/tty_line.h"

// A duplex line whose far side is scripted: Read hands out queued chunks one
// per call, at once, and reports a timeout (returning 0 without waiting) when
// none is queued; bytes queued as "late" are what Discard throws away. Every
// call is noted in order, so a test sees whether the host waited after a
// complete reply, discarded before a round, and so on:
//   "D0 W3:05 P150 W4:00 R500:02 R500:-"
// (W<parity>:<bytes>, R<timeout>:<chunk>, '-' a timeout, '!' a failed read;
// bytes in hex without blanks, D<n> a discard of n late bytes). A chunk may
// carry parity-error flags, which ReadChecked hands out with it.
class FakeDuplexLine : public DuplexLine {
 public:
  // Called on every write; may queue the far side's answer.
  using Responder = std::function<void(FakeDuplexLine&, const std::vector<unsigned char>&, EnumParity)>;

  explicit FakeDuplexLine(std::string name = "fake") : name_(std::move(name)) {}

  void QueueChunk(const std::vector<unsigned char>& chunk) { QueueChunk(chunk, {}); }
  // `errors`: one flag a byte (1: it failed the parity check); empty: none.
  void QueueChunk(const std::vector<unsigned char>& chunk, std::vector<unsigned char> errors) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors.resize(chunk.size(), 0);
    chunks_.push_back(chunk);
    chunk_errors_.push_back(errors);
  }
  void QueueLate(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    late_ += n;
  }
  // Read fails (-1) from now on.
  void Break() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
  }
  // Open fails (false) while refused: an adapter not plugged in.
  void RefuseOpen(bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_refused_ = refused;
  }
  void SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }

  bool Open() override {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = !open_refused_;
    return open_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  bool IsOpen() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override {
    Responder responder;
    std::vector<unsigned char> bytes(data, data + len);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Note("W" + std::to_string(static_cast<int>(parity)) + ":" + Hex(bytes));
      responder = responder_;
    }
    if (responder) responder(*this, bytes, parity);
    return true;
  }
  void Pause(int ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Note("P" + std::to_string(ms));
  }
  long Read(unsigned char* buf, std::size_t cap, int timeout_ms) override {
    std::vector<unsigned char> errors(cap);
    return ReadChecked(buf, errors.data(), cap, timeout_ms);
  }
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) {
      Note("R" + std::to_string(timeout_ms) + ":!");
      return -1;
    }
    if (chunks_.empty()) {
      Note("R" + std::to_string(timeout_ms) + ":-");
      return 0;
    }
    std::vector<unsigned char> chunk = chunks_.front();
    std::vector<unsigned char> flags = chunk_errors_.front();
    chunks_.pop_front();
    chunk_errors_.pop_front();
    if (chunk.size() > cap) {
      chunks_.emplace_front(chunk.begin() + static_cast<long>(cap), chunk.end());
      chunk_errors_.emplace_front(flags.begin() + static_cast<long>(cap), flags.end());
      chunk.resize(cap);
      flags.resize(cap);
    }
    std::copy(chunk.begin(), chunk.end(), buf);
    std::copy(flags.begin(), flags.end(), errors);
    Note("R" + std::to_string(timeout_ms) + ":" + Hex(chunk));
    return static_cast<long>(chunk.size());
  }
  std::size_t Discard() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = late_;
    late_ = 0;
    Note("D" + std::to_string(n));
    return n;
  }
  std::string Name() const override { return name_; }

  std::string Transcript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
  }
  void ClearTranscript() {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_.clear();
  }

  static std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char hex[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
      out += hex;
    }
    return out;
  }

 private:
  void Note(const std::string& token) {
    if (!transcript_.empty()) transcript_ += ' ';
    transcript_ += token;
  }

  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::vector<unsigned char>> chunks_;
  std::deque<std::vector<unsigned char>> chunk_errors_;  // beside chunks_
  std::size_t late_ = 0;
  bool broken_ = false;
  bool open_ = false;
  bool open_refused_ = false;
  Responder responder_;
  std::string transcript_;
};
