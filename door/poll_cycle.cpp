#include "door/door_tavo.h"

int DoorTavo::RefreshStatus() { return 0; }

void DoorTavo::CallDoorRecord() {}
