/*
 * Passes writes and pauses on to the port unless muted; a muted write still reports success, so
 * the device carries on as if sent.
 */
#include "device_types/device_line.h"

namespace qelhost {

bool DeviceLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  if (muted_) return true;
  OnWrite(data, len, parity);
  return port_->Write(data, len, parity);
}

void DeviceLine::Pause(int ms) {
  if (!muted_) port_->Pause(ms);
}

bool DeviceLine::OnReply(const unsigned char*, std::size_t) { return false; }

void DeviceLine::OnWrite(const unsigned char*, std::size_t, EnumParity) {}

}  // namespace qelhost
