/*
 * Each create() call returns a new heap-allocated DoorTavo, keeping no pointer.
 */
#include "plugin/door_tavo_provider.h"

#include "door/door_tavo.h"

QelSPDevice* DoorTavoProvider::create() const { return new DoorTavo(); }
