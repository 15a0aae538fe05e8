// Every subcommand of qelhost, in libqelhost_commands.so, which the
// executable loads for all but `events` (see main.cpp). Each subcommand, with
// its options, is in its own file:
//   run     run_subcommand.cpp     run the configured devices
//   check   check_subcommand.cpp   check a configuration
//   events  events_subcommand.cpp  print the stored door events
//   audit   audit_subcommand.cpp   print the audit trail
//   ctl     ctl_subcommand.cpp     send a request to a running runner
//   cards   cards_subcommand.cpp   keep the card ledger through the runner
//   door    door_subcommand.cpp    open a door through the runner
//   remote  remote_subcommand.cpp  a signed command to a unit through its MQTT broker
//   sim     sim_subcommand.cpp     send a request to a simulator
//   demo    demo_subcommand.cpp    the door plug-in against the simulator
#include "cli/command_line.h"
#include "cli/commands_entry.h"

extern "C" QEL_COMMANDS_EXPORT int qelhost_commands_main(int argc, char** argv) {
  return qelhost::RunCommandLine(
      argc, argv,
      {qelhost::AddRunCommand, qelhost::AddCheckCommand, qelhost::AddEventsCommand, qelhost::AddAuditCommand,
       qelhost::AddCtlCommand, qelhost::AddCardsCommand, qelhost::AddDoorCommand, qelhost::AddRemoteCommand,
       qelhost::AddSimCommand, qelhost::AddDemoCommand});
}
