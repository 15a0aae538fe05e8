#include "door/door_tavo.h"

int DoorTavo::DeviceIoControl(int, const void*, int, void*, int, int&) { return 0; }
