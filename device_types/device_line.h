#pragma once

#include <cstddef>
#include <memory>

#include "framework/serial_line.h"

namespace qelhost {

// One device's own way onto its port's line: the port thread attaches each
// device to one, so that it can keep that device off the wire and hear what
// it sends. It passes every write and pause on to the port's line.
//
// Muted, it drops writes and pauses: the port thread mutes it for the round
// of an offline device that follows only its inputs (see PortWorker).
//
// A device type that can judge its device's traffic derives from it
// (OnWrite sees each write that reaches the wire, OnReply the reply bytes);
// this one judges nothing, which is what a device of a type the host does
// not know gets.
//
// Port thread only, like every call that reaches the devices.
class DeviceLine : public SerialLine {
 public:
  explicit DeviceLine(std::shared_ptr<SerialLine> port) : port_(std::move(port)) {}

  bool Open() override { return port_->Open(); }
  void Close() override { port_->Close(); }
  bool IsOpen() const override { return port_->IsOpen(); }
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) final;
  void Pause(int ms) final;

  void SetMuted(bool muted) { muted_ = muted; }
  // Reply bytes have come; true when they cannot be the answer to what was
  // sent.
  virtual bool OnReply(const unsigned char* data, std::size_t len);

 protected:
  // A write about to go on the wire (never called while muted).
  virtual void OnWrite(const unsigned char* data, std::size_t len, EnumParity parity);

 private:
  std::shared_ptr<SerialLine> port_;
  bool muted_ = false;
};

}  // namespace qelhost
