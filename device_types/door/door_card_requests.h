#pragma once

#include "device_types/card_requests.h"

namespace qelhost {

// The door's card lists as the host asks for them: the request texts the
// door device reads (codes 324 and 326, the door opening 320, the report)
// and the checks that keep a card within what the controller's card block
// holds. What DoorDeviceType().Cards() gives.
const CardRequests& DoorCardRequests();

}  // namespace qelhost
