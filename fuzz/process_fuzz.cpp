// Drives one door device from an arbitrary (but reachable) start state with
// arbitrary chunks of received bytes, polls, contact changes and clock jumps.
// Whatever the line delivers, process() must not crash, touch memory outside
// its buffers, or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "fuzz/shared_door_rig.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  // Up to `n` bytes, fewer at the end of the input.
  std::vector<unsigned char> Bytes(std::size_t n) {
    const std::size_t take = std::min(n, size_ - std::min(at_, size_));
    std::vector<unsigned char> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One rig for the whole run: a fresh directory and database per input
// would spend the time in the file system instead of in process().
DoorRig& Rig() { return SharedDoorRig(); }

// States the device can be in, plus a few that it never sets.
const std::int32_t kStates[] = {reply_state::kPollReply,
                                reply_state::kOpenDoorAck,
                                reply_state::kCardListAck,
                                reply_state::kRecordCount,
                                reply_state::kReadoutItem,
                                reply_state::kClockAck,
                                2,
                                -1,
                                0x7FFFFFFF};

void StartState(DoorProbe& d, Input& in) {
  d.state_ = kStates[in.Byte() % (sizeof kStates / sizeof kStates[0])];
  d.rx_len_ = in.Word() % (QelSPDevice::kRxBufferSize + 1);
  d.record_count_ = static_cast<std::int32_t>(in.Word());
  d.poll_count_ = static_cast<std::int32_t>(in.Word() % 400);
  d.ctrl_pending_ = in.Byte() & 1;
  d.ctrl_result_ = static_cast<std::int8_t>(in.Byte());
  // What date headers can leave behind: any year byte (floored at 2017), a
  // month byte minus one, a day byte; or all zero as after construction.
  if (in.Byte() & 1) {
    d.record_tm_ = tm{};
  } else {
    d.record_tm_.tm_year = 117 + in.Byte() % 239;
    d.record_tm_.tm_mon = static_cast<int>(in.Byte()) - 1;
    d.record_tm_.tm_mday = in.Byte();
  }
  d.door_open_ = in.Byte() & 1;
  d.last_round_time_ = Rig().now - boost::posix_time::seconds(static_cast<std::int8_t>(in.Byte()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DoorRig& rig = Rig();
  DoorProbe& d = *rig.device;
  Input in(data, size);
  StartState(d, in);
  while (!in.empty()) {
    const std::uint8_t op = in.Byte();
    switch (op % 16) {
      case 0:
        d.RefreshStatus();
        break;
      case 1:
        rig.controller->SetDi(0, static_cast<std::int8_t>(in.Byte()));
        break;
      case 2:
        rig.AdvanceClock(boost::posix_time::seconds(static_cast<std::int8_t>(in.Byte())));
        break;
      case 3: {
        // A length far beyond the bytes given: must be refused unread.
        std::vector<unsigned char> small(8, 0);
        const std::uint32_t len = 0xFFFFFFFFu - in.Byte();
        d.process(small.data(), len);
        break;
      }
      case 4: {
        // A large chunk, to reach the accumulation's limit.
        std::vector<unsigned char> chunk = in.Bytes(in.Byte());
        chunk.resize(std::size_t{in.Byte()} * 32, 0x5A);
        d.process(chunk.data(), static_cast<unsigned int>(chunk.size()));
        break;
      }
      default: {
        std::vector<unsigned char> chunk = in.Bytes(op / 16);
        d.process(chunk.data(), static_cast<unsigned int>(chunk.size()));
        break;
      }
    }
    if (d.rx_len_ > QelSPDevice::kRxBufferSize) __builtin_trap();
  }
  rig.line->Clear();
  return 0;
}
