#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "cards/card_ledger.h"
#include "cards/card_sync.h"
#include "device_types/card_requests.h"
#include "host/worker_thread.h"

namespace qelhost {

// A door the control requests may name: its data id and what its
// controller holds (null for a device type without card lists).
struct ControlDoor {
  unsigned int data_id = 0;
  const CardRequests* cards = nullptr;
};

// How a door's request went on its port, with the report request right
// after its reply.
struct DoorRequestOutcome {
  std::optional<std::int32_t> reported;  // none when the report did not run
  std::string reply;                     // the controller's reply bytes, in hex
};

// A door's request its port did not send: it is stopping, or it did not
// get to the request in time.
class DoorNotReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `request` and then `report` for door `data_id` on its port, as a
// control request (ahead of the background card lane). Throws
// DoorNotReached when the port did not send them, std::runtime_error when
// the device threw.
using RunDoorRequest =
    std::function<DoorRequestOutcome(unsigned int data_id, const DeviceRequest& request, const DeviceRequest& report)>;

// The control socket's card requests ("cards.import", "cards.add",
// "cards.delete", "cards.diff", "cards.sync", "cards.progress",
// "cards.list", "cards.status") and "door.open", with their audit entries;
// the runner hands them on from its control handler. Every request opens
// its own connections to the event database (the ledger and the audit log
// hold one connection each and the requests come on threads of their own),
// so requests never wait for one another here; the database's own locking
// orders their writes.
//
// A malformed request (a member missing or of the wrong kind, an unknown
// door) throws std::runtime_error with the reason; a refused file or card
// is answered {"ok": false, "error", "errors", "warnings"}.
class CardControl {
 public:
  // `database`: the event database file with the ledger's and the audit
  // log's tables made. `sync` outlives this object. `self_user` is who a
  // run nobody asked for (one resumed at start) is recorded as.
  CardControl(std::string database, std::vector<ControlDoor> doors, CardSync& sync, std::string self_user);
  ~CardControl();
  CardControl(const CardControl&) = delete;
  CardControl& operator=(const CardControl&) = delete;

  // Watches the sync's runs on a thread of its own and writes each run's
  // audit entry (its counts and result) when it ends. Stop before the sync
  // stops: the entries of runs that ended by then are written.
  void Start();
  void Stop();

  // Whether `cmd` is one of the requests Answer takes.
  static bool Takes(const std::string& cmd);
  // `user`: who asked, as the audit log names them ("root", "uid 1001",
  // "remote central-1"). `open_door` runs door.open's requests.
  Json::Value Answer(const Json::Value& request, const std::string& user, const RunDoorRequest& open_door);

  // A raw request to a device, for the audit log: "ioctl <code>" with its
  // input text and how it went.
  void RecordIoctl(const std::string& user, unsigned int data_id, int code, const std::string& input,
                   const std::string& outcome) const;

  // Each door with card lists, in the order given.
  std::vector<DoorCardSummary> Summary() const;
  // The data ids of the doors with card lists, in the order given.
  std::vector<unsigned int> CardDoors() const;
  // The ledger's rows of `card_ids` at `doors` (CardLedger::CardRows), on
  // a connection of its own.
  std::vector<LedgerRow> CardRows(const std::vector<unsigned int>& doors,
                                  const std::vector<std::int64_t>& card_ids) const {
    return CardLedger(database_).CardRows(doors, card_ids);
  }

 private:
  Json::Value Import(const Json::Value& request, const std::string& user) const;
  Json::Value Add(const Json::Value& request, const std::string& user) const;
  Json::Value Delete(const Json::Value& request, const std::string& user) const;
  Json::Value Diff(const Json::Value& request) const;
  Json::Value Sync(const Json::Value& request, const std::string& user);
  Json::Value Progress() const;
  Json::Value List(const Json::Value& request) const;
  Json::Value Status() const;
  Json::Value OpenDoor(const Json::Value& request, const std::string& user, const RunDoorRequest& run) const;

  // The doors a request names: "doors" as a list of data ids or "all"
  // (also when absent), each a door with card lists.
  std::vector<unsigned int> NamedDoors(const Json::Value& doors) const;
  // "data_id" when given (a door with card lists), else every such door.
  std::vector<unsigned int> OptionalDoor(const Json::Value& request) const;
  const ControlDoor& Door(unsigned int data_id) const;
  void RecordEndedRuns();
  // Needs mutex_ held.
  void RecordEndedRunsHeld();
  void Audit(const std::string& user, const std::string& action, unsigned int data_id, std::int64_t card_id,
             const std::string& details, const std::string& outcome) const;

  const std::string database_;
  const std::vector<ControlDoor> doors_;
  CardSync& sync_;
  const std::string self_user_;
  // Per door: who asked for its current run, and the start of the last run
  // whose entry is written.
  struct Run {
    std::optional<std::string> user;
    std::chrono::steady_clock::time_point recorded{};
  };
  // Guards runs_; held across a look at the ended runs with their entries'
  // writing, and across a sync's start with its users' noting.
  std::mutex mutex_;
  std::map<unsigned int, Run> runs_;
  WorkerThread watch_;
};

}  // namespace qelhost
