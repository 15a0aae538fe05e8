#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/door_probe.h"
#include "tests/support/door_rig.h"

// What a DeviceIoControl call hands back. `out` is read from a deliberately
// misaligned spot of a larger buffer, so a device that stores through an int
// pointer shows up under the sanitizers.
struct ControlReply {
  int result = 0;
  int written = 0;
  std::int32_t out = 0;
};

// The codes of the control requests the door device answers, and the
// request that opens the door.
constexpr int kOpenDoor = 320;
constexpr int kAddCard = 324;
constexpr int kDeleteCard = 326;
inline const std::string kOpenRequest = R"({"signal_id":"141600010010","SetValue":"1"})";

constexpr int kUntouchedWritten = -7;
constexpr std::int32_t kUntouchedOut = 0x5A5A5A5A;

inline ControlReply Control(DoorTavo& device, int code, const std::string& text, int out_len = 4) {
  unsigned char buffer[16];
  std::memset(buffer, 0x5A, sizeof buffer);
  ControlReply reply;
  reply.written = kUntouchedWritten;
  reply.result =
      device.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), buffer + 1, out_len, reply.written);
  std::memcpy(&reply.out, buffer + 1, sizeof reply.out);
  return reply;
}

// "09 B1 4F" -> "09B14F", the way a transcript shows a write's bytes.
inline std::string Packed(std::string spaced) {
  spaced.erase(std::remove(spaced.begin(), spaced.end(), ' '), spaced.end());
  return spaced;
}

// The members a request may change, to tell "nothing changed" apart.
struct DoorMembers {
  std::int32_t state = 0;
  std::int32_t ctrl_pending = 0;
  std::int32_t ctrl_result = 0;
  std::uint32_t rx_len = 0;
  std::int32_t poll_count = 0;
  std::int32_t record_count = 0;
  std::vector<unsigned char> tx_head;

  bool operator==(const DoorMembers& o) const {
    return state == o.state && ctrl_pending == o.ctrl_pending && ctrl_result == o.ctrl_result && rx_len == o.rx_len &&
           poll_count == o.poll_count && record_count == o.record_count && tx_head == o.tx_head;
  }
};

inline std::ostream& operator<<(std::ostream& os, const DoorMembers& m) {
  return os << "{state " << m.state << ", ctrl_pending " << m.ctrl_pending << ", ctrl_result " << m.ctrl_result
            << ", rx_len " << m.rx_len << ", poll_count " << m.poll_count << ", record_count " << m.record_count << "}";
}

inline DoorMembers Members(const DoorProbe& d) {
  DoorMembers m;
  m.state = d.state_;
  m.ctrl_pending = d.ctrl_pending_;
  m.ctrl_result = d.ctrl_result_;
  m.rx_len = d.rx_len_;
  m.poll_count = d.poll_count_;
  m.record_count = d.record_count_;
  m.tx_head.assign(d.tx_buf_, d.tx_buf_ + 16);
  return m;
}

// Puts the device in a state no request leaves behind, so that any member a
// request touches shows.
inline void Disturb(DoorProbe& d) {
  d.state_ = reply_state::kReadoutItem;
  d.ctrl_pending_ = 0;
  d.ctrl_result_ = ctrl_result::kRefused;
  d.rx_len_ = 2;
  d.rx_buf_[0] = 0x26;
  d.rx_buf_[1] = 0x26;
  d.poll_count_ = 7;
  d.record_count_ = 3;
  std::memset(d.tx_buf_, 0xEE, sizeof d.tx_buf_);
}

// The controller's answer to a request, fed to process in chunks, with the
// result awaited for each chunk and the ctrl_result_ it leaves.
struct AcknowledgementCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<int> results;
  int ctrl_result;
};

inline void FeedAcknowledgement(DoorRig& rig, const AcknowledgementCase& c) {
  for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(rig.Feed(Hex(c.chunks[i])), c.results[i]) << i;
  EXPECT_EQ(rig.device->ctrl_result_, c.ctrl_result);
}
