#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

// One door event: a swipe or remote opening read out of the controller, or
// the door contact going open or closed. One row of "hxwpa31_event".
class hxwpa31_event {
 public:
  hxwpa31_event();

  std::uint32_t id;
  std::uint32_t data_id;
  boost::posix_time::ptime EventTime;
  std::int32_t ReaderChannel;
  std::int32_t EventType;
  std::string CardNo;
  std::string Reason;
};

#include "door/event/hxwpa31_event_mapping.h"
