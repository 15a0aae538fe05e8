#pragma once

#include <cstddef>
#include <memory>

#include "device_types/device_line.h"
#include "device_types/link_health.h"

namespace qelhost {

// One door's own way onto its port's line. It watches every write as the
// wire carries it: a record request (GETINF) or a clock setting (STIMER) is
// counted in the door's LinkHealth, and a framed request is remembered so
// the first reply byte can be judged (the controller acknowledges every
// framed request with 26). Muted, it sees nothing (see DeviceLine).
//
// Port thread only, like every call that reaches the devices.
class DoorLine : public DeviceLine {
 public:
  DoorLine(std::shared_ptr<SerialLine> port, LinkHealth* health) : DeviceLine(std::move(port)), health_(health) {}

  // True when the bytes cannot be the answer to what was sent: a framed
  // request answered by anything but 26.
  bool OnReply(const unsigned char* data, std::size_t len) override;

 protected:
  void OnWrite(const unsigned char* data, std::size_t len, EnumParity parity) override;

 private:
  LinkHealth* health_;
  // The request being written: an address byte came (mark parity), and its
  // first unit (poll byte or command frame) not yet.
  bool after_address_ = false;
  bool awaits_ack_ = false;  // the last request was a framed one
  bool answered_ = false;    // reply bytes came since the last request
};

}  // namespace qelhost
