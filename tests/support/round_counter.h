#pragma once

#include <memory>

#include <json/value.h>

#include "framework/qel_controller.h"
#include "tests/support/door_rig.h"

// A GETINF request to address 5 on the line, as a transcript shows it.
inline constexpr char kGetinf[] = "W3:05 P150 W4:09A7474554494E4600B0 P150 W4:0000 P150 W4:26";

// A controller that counts the blocks published to it: every RoundDone of a
// door device publishes once, so the count shows which exchanges ended.
class CountingController : public QelController {
 public:
  void Publish(std::uint32_t data_id, int code, const unsigned char* block, unsigned int len) override {
    ++published;
    last_code = code;
    last_len = len;
    QelController::Publish(data_id, code, block, len);
  }

  int published = 0;
  int last_code = 0;
  unsigned int last_len = 0;
};

// Rebinds the rig's device to a counting controller (same data id, address
// and contact input as the rig) and returns it.
inline std::shared_ptr<CountingController> CountRounds(DoorRig& rig, int door_id = 5, int di_id = 1) {
  auto counter = std::make_shared<CountingController>();
  Json::Value settings;
  settings["appSetting"]["doorId"] = door_id;
  settings["appSetting"]["diId"] = di_id;
  rig.controller = counter;
  rig.device->Init(counter, rig.device->data_id, settings);
  return counter;
}
