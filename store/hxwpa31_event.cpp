/*
 * Starts an event with zero numbers and not-a-date-time as EventTime, for which time_to_text gives
 * no text.
 */
#include "store/hxwpa31_event.h"

hxwpa31_event::hxwpa31_event()
    : id(0), data_id(0), EventTime(boost::posix_time::not_a_date_time), ReaderChannel(0), EventType(0) {}

namespace store {

object_traits<hxwpa31_event>::id_type object_traits<hxwpa31_event>::persist(database&, hxwpa31_event& object) {
  return object.id;
}

}  // namespace store
