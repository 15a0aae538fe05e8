#include "door/door_tavo.h"

int DoorTavo::process(unsigned char* /*buf*/, unsigned int /*len*/) { return 0; }
