#pragma once

#include <cstddef>
#include <memory>

#include "device_types/door/link_health.h"
#include "framework/serial_line.h"

namespace qelhost {

// One door's own way onto its port's line. It passes every write and pause
// on, and watches them as the wire carries them: a record request (GETINF)
// or a clock setting (STIMER) is counted in the door's LinkHealth, and a
// framed request is remembered so the first reply byte can be judged (the
// controller acknowledges every framed request with 26).
//
// Muted, it drops writes and pauses: the port thread mutes it for the round
// of an offline door that follows only the door contact (see PortWorker).
//
// Port thread only, like every call that reaches the devices.
class DoorLine : public SerialLine {
 public:
  DoorLine(std::shared_ptr<SerialLine> port, LinkHealth* health) : port_(std::move(port)), health_(health) {}

  bool Open() override { return port_->Open(); }
  void Close() override { port_->Close(); }
  bool IsOpen() const override { return port_->IsOpen(); }
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override;
  void Pause(int ms) override;

  void SetMuted(bool muted) { muted_ = muted; }
  // Reply bytes have come; true when they cannot be the answer to what was
  // sent (a framed request answered by anything but 26).
  bool OnReply(const unsigned char* data, std::size_t len);

 private:
  std::shared_ptr<SerialLine> port_;
  LinkHealth* health_;
  bool muted_ = false;
  // The request being written: an address byte came (mark parity), and its
  // first unit (poll byte or command frame) not yet.
  bool after_address_ = false;
  bool awaits_ack_ = false;  // the last request was a framed one
  bool answered_ = false;    // reply bytes came since the last request
};

}  // namespace qelhost
