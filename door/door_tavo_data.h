#pragma once

#include <cstdint>

// The door's published block, 13 bytes with no padding. data_id is
// little-endian on the wire, which is the unit's native order.
#pragma pack(push, 1)
struct DoorTavo_Data_t {
  std::uint32_t data_id;
  std::int8_t door_state;  // last door-contact reading; 1 means open
  std::uint8_t poll_state;
  unsigned char time[7];  // get_ttime of the last publication
};
#pragma pack(pop)

static_assert(sizeof(DoorTavo_Data_t) == 13, "the door block is published as exactly 13 bytes");
