#include "door/door_tavo.h"

void DoorTavo::SaveDoorEvent(hxwpa31_event&) {}

void DoorTavo::SaveDoorEvent(int, std::string, std::string, boost::posix_time::ptime) {}

void DoorTavo::OnDiChange() {}
