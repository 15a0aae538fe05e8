// Arbitrary request codes and texts into DeviceIoControl. Input layout: byte 0
// picks the code (mostly one of the four the device knows), byte 1 is out_len
// as a signed byte, the rest is the request text. Whatever the input: no
// crash, no exception out of the call, and an invalid request (-1) leaves
// the line silent and every member but ctrl_result_ as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/shared_door_rig.h"
#include "tests/support/control_request.h"

namespace {

DoorRig& Rig() { return SharedDoorRig(); }

int CodeFor(const std::uint8_t* data, std::size_t size) {
  static const int kCodes[] = {320, 322, 324, 326};
  const std::uint8_t selector = data[0];
  if (selector < 0xF0 || size < 6) return kCodes[selector % 4];
  std::int32_t code;
  std::memcpy(&code, data + 2, sizeof code);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  DoorRig& rig = Rig();
  DoorProbe& device = *rig.device;
  const int code = CodeFor(data, size);
  const int out_len = static_cast<signed char>(data[1]);
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  rig.line->Clear();
  Disturb(device);
  DoorMembers before = Members(device);

  unsigned char out[16];
  int written = kUntouchedWritten;
  const int result =
      device.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), out + 1, out_len, written);
  if (result != 0 && result != -1) std::abort();
  if (result == -1) {
    before.ctrl_result = ctrl_result::kNone;
    if (!rig.line->Transcript().empty()) std::abort();
    if (!(Members(device) == before)) std::abort();
    if (written != kUntouchedWritten) std::abort();
  }
  return 0;
}
