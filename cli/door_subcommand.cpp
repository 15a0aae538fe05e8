// qelhost door [--socket PATH | --config FILE] open DATA_ID
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/control_target.h"
#include "cli/door_command.h"
#include "cli/subcommands.h"

namespace qelhost {
namespace {

struct DoorArguments {
  ControlTarget target;
  unsigned int data_id = 0;
};

}  // namespace

Subcommand AddDoorCommand(CLI::App& app) {
  // CLI11 writes the parsed options into this object after the function has returned, so the
  // callback shares ownership of it.
  auto a = std::make_shared<DoorArguments>();
  CLI::App* door = app.add_subcommand("door", "ask a door's controller through the running runner");
  AddControlTargetOptions(*door, a->target);
  // With `open` as the one verb and a verb required, the callback can go straight to DoorOpen
  // without testing which was named.
  door->require_subcommand(1);
  door->footer(
      "Exit codes: 0 the controller acknowledged; 1 it refused or did not answer, the request failed or the\n"
      "runner cannot be reached; 2 wrong arguments or configuration.");
  CLI::App* open = door->add_subcommand("open", "open the door and wait for the controller's acknowledgement");
  open->add_option("DATA_ID", a->data_id, "the door's data id")->required();
  return {door, [a] {
            std::string socket;
            // A socket that cannot be resolved ends here with the configuration exit code, before
            // any request to open the door is sent.
            if (!ResolveControlSocket(a->target, "qelhost door", socket, std::cerr)) return kConfigErrorExit;
            return DoorOpen(socket, a->data_id, std::cout, std::cerr);
          }};
}

}  // namespace qelhost
