#include "fuzz/shared_door_rig.h"

#include <memory>

#include "fuzz/start_directory.h"
#include "store/database.h"
#include "store/transaction.h"

DoorRig& SharedDoorRig() {
  // Destroyed at exit, which removes the rig's directory.
  static const std::unique_ptr<DoorRig> rig = [] {
    StartDirectory back;
    auto made = std::make_unique<DoorRig>();
    store::transaction opened(made->device->db_->begin());
    opened.commit();
    return made;
  }();
  return *rig;
}
