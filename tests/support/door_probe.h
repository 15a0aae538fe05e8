#pragma once

#include "door/door_tavo.h"

// A door device whose inner members the tests may read and set. It adds no
// behaviour: every operation is DoorTavo's own.
class DoorProbe : public DoorTavo {
 public:
  using DoorTavo::ack_byte_;
  using DoorTavo::cache_key_;
  using DoorTavo::ctrl_result_;
  using DoorTavo::db_;
  using DoorTavo::di_id_;
  using DoorTavo::door_addr_;
  using DoorTavo::door_data_;
  using DoorTavo::door_open_;
  using DoorTavo::end_byte_;
  using DoorTavo::mutex_;
  using DoorTavo::poll_count_;
  using DoorTavo::record_count_;
  using DoorTavo::record_tm_;
  using DoorTavo::send_delay_ms_;
  using DoorTavo::state_;
  using DoorTavo::tx_buf_;

  using DoorTavo::BuildClockBlock;
  using DoorTavo::BuildFrame;
  using DoorTavo::SendOneByteAck;
  using DoorTavo::SendTwoByteAck;

  // The published block as bytes.
  std::vector<unsigned char> Block() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&door_data_);
    return std::vector<unsigned char>(p, p + sizeof door_data_);
  }
};
