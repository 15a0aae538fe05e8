#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "cards/card_control.h"
#include "remote/remote_commands.h"

namespace remote {

// What an operation does with the unit's cards and doors: `cards` is the
// running CardControl and `open_door` runs a door's request on its port.
using UseCards = std::function<void(qelhost::CardControl& cards, const qelhost::RunDoorRequest& open_door)>;
// Runs `use` with the CardControl running now, under the lock that keeps a
// reload from replacing it meanwhile (a reload that changes the ports makes
// it anew), so a caller never holds it across a wait of its own. Throws
// std::runtime_error when the card ledger is not running.
using WithCards = std::function<void(const UseCards& use)>;
// The runner's status JSON (StatusJson), taken with no lock of ours held.
using StatusSource = std::function<Json::Value()>;
// A door's link as its status says: "online", "stale" or "offline".
using DoorLink = std::function<std::string(unsigned int data_id)>;

// The operations a network request may ask for, over the card ledger and
// the doors' ports (remote/operation_args.h has their arguments):
//   door.open     {"doors": [{"data_id", "outcome", "waited_ms", "reply"}]},
//                 outcome "acknowledged", "refused", "unknown", "offline"
//                 (no answer from a door whose link is down) or "busy" (not
//                 sent); "done" when every door acknowledged
//   cards.put     {"cards": [{"card_id", "doors": [{"data_id", "state"}]}],
//   cards.delete   "changed": N}, state "acknowledged", "refused",
//                 "unknown" or "pending"; the ledger changed in one go, then
//                 a sync of the doors named, waited for; "done" when every
//                 card is acknowledged at every door; a refused card "failed"
//                 with the import's findings in "errors"
//   cards.sync    {"doors": [{"data_id", "total", "done", "acknowledged",
//                 "refused", "unknown", "running"}]}; "done" when every run
//                 ended with every change acknowledged
//   cards.status  {"doors": [...]} as the control socket's cards.status
//   status        the runner's status with only the granted doors' devices
// Every change is recorded in the audit trail as the request's user.
class CardOperations : public Operations {
 public:
  // `poll`: how often a wait for a sync looks at its progress.
  CardOperations(WithCards cards, StatusSource status, DoorLink link,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(200));

  // The doors with card lists; none while the card ledger is not running.
  std::vector<unsigned int> Doors() const override;
  OperationResult Run(const OperationArgs& args, const std::string& user, const std::vector<unsigned int>& doors,
                      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stopping) override;

 private:
  OperationResult OpenDoors(const OperationArgs& args, const std::string& user, const std::vector<unsigned int>& doors,
                            std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stopping);
  OperationResult ChangeCards(const OperationArgs& args, const std::string& user,
                              const std::vector<unsigned int>& doors, std::chrono::steady_clock::time_point until,
                              const std::atomic<bool>& stopping);
  OperationResult SyncDoors(const std::vector<unsigned int>& doors, const std::string& user,
                            std::chrono::steady_clock::time_point until, const std::atomic<bool>& stopping);
  OperationResult CardStatus(const std::vector<unsigned int>& doors);
  OperationResult Status(const std::vector<unsigned int>& doors) const;
  // Starts a sync of `doors` and waits until their runs end, `until` or
  // `stopping`; gives the last progress of those doors.
  Json::Value SyncAndWait(const std::vector<unsigned int>& doors, const std::string& user,
                          std::chrono::steady_clock::time_point until, const std::atomic<bool>& stopping);
  Json::Value Ask(const Json::Value& request, const std::string& user);

  const WithCards cards_;
  const StatusSource status_;
  const DoorLink link_;
  const std::chrono::milliseconds poll_;
};

}  // namespace remote
