#pragma once

#include "device_types/door/door_type.h"
#include "runner/config.h"

namespace qelhost {

// Each door's settings as the device reads them, refused where the device
// would silently do something else than the file says:
//   appSetting  an object when present (the device ignores anything else);
//   doorId      an integer from 0 to 255: the device keeps only the low 8
//               bits, so 300 would drive the controller at address 44;
//   diId        an integer from 1 whose input (diId - 1) is one of
//               digital_inputs: any other contact is never followed.
// Text where a number belongs ("five") is refused here rather than thrown
// by the device at start. Throws ConfigError naming the file and the key.
void CheckDoorSettings(const RunnerConfig& config);

}  // namespace qelhost
