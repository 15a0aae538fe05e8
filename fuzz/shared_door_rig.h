#pragma once

#include "tests/support/door_rig.h"

// The one door rig of a fuzz run. Made at the first call, in its own
// temporary directory, with its event database already open there (SQLite
// keeps the full path), and then the run goes back to the directory it
// started in: saves still reach the rig's database while libFuzzer's
// relative paths keep meaning what they meant at the start.
DoorRig& SharedDoorRig();
