#include "fuzz/shared_door_rig.h"

#include <memory>

#include <SQLiteCpp/Database.h>

#include "fuzz/start_directory.h"
#include "store/database.h"
#include "store/transaction.h"

DoorRig& SharedDoorRig() {
  // Destroyed at exit, which removes the rig's directory.
  static const std::unique_ptr<DoorRig> rig = [] {
    StartDirectory back;
    auto made = std::make_unique<DoorRig>();
    store::transaction opened(made->device->db_->begin());
    SQLite::Database& connection = made->device->db_->connection();
    opened.commit();
    // Its events need not survive a power cut: no wait for the disk at
    // every save, so the run spends its time in the device. (SQLite refuses
    // the setting inside a transaction; the connection stays open after.)
    connection.exec("PRAGMA synchronous=OFF");
    return made;
  }();
  return *rig;
}
