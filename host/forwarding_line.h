/*
 * Holds a shared line and hands it each call with arguments and result unchanged. It keeps no
 * state besides the pointer, so whether the line is open is always the inner line's answer.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/tty_line.h"

// A line that passes every call on to the line underneath; decorators
// derive from it and override only the calls they watch.
class ForwardingLine : public DuplexLine {
 public:
  // Must not be null: the calls dereference it unchecked.
  explicit ForwardingLine(std::shared_ptr<DuplexLine> inner) : inner_(std::move(inner)) {}

  bool Open() override { return inner_->Open(); }
  void Close() override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override {
    return inner_->Write(data, len, parity);
  }
  void Pause(int ms) override { inner_->Pause(ms); }
  long Read(unsigned char* buf, std::size_t cap, int timeout_ms) override { return inner_->Read(buf, cap, timeout_ms); }
  // Forwarded apart from Read, so a decorator that watches received bytes must override both.
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override {
    return inner_->ReadChecked(buf, errors, cap, timeout_ms);
  }
  std::size_t Discard() override { return inner_->Discard(); }
  std::string Name() const override { return inner_->Name(); }

 protected:
  // Lets a derived class reach the line but not replace it.
  const std::shared_ptr<DuplexLine>& inner() const { return inner_; }

 private:
  std::shared_ptr<DuplexLine> inner_;
};
