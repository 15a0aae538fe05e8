/*
 * Sends one `door.open` request to the runner and turns the reply into a line of text and an exit
 * code. A request that fails or is turned down is reported on `err`, while the controller's own
 * answer, even a refusal, goes to `out`.
 */
#include "cli/door_command.h"

#include <exception>

#include <json/value.h>

#include "runner/control_client.h"

namespace qelhost {

int DoorOpen(const std::string& socket, unsigned int data_id, std::ostream& out, std::ostream& err) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "door.open";
  request["data_id"] = data_id;
  try {
    const Json::Value reply = ControlRequest(socket, request);
    // `asBool` alone would also accept the number 1 as success.
    if (!reply["ok"].isBool() || !reply["ok"].asBool()) {
      err << "qelhost door open: " << (reply["error"].isString() ? reply["error"].asString() : "unexpected reply")
          << std::endl;
      return 1;
    }
    // A missing outcome reads as empty text, which prints "no answer" and returns 1.
    const std::string outcome = reply["outcome"].asString();
    // "unknown" is what the operator sees as silence: no reply, or one too
    // garbled to judge.
    out << "door " << data_id << ": " << (outcome == "acknowledged" || outcome == "refused" ? outcome : "no answer")
        << std::endl;
    return outcome == "acknowledged" ? 0 : 1;
  } catch (const std::exception& e) {
    err << "qelhost door open: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qelhost
