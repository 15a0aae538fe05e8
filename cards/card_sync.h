#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_ledger.h"
#include "device_types/card_requests.h"

namespace qelhost {

// What the sync needs of one door's port: a request carried out in the
// port's own turn, with the report request right after its reply.
class CardPort {
 public:
  virtual ~CardPort() = default;
  // Queues `request` and then `report` for the door as one background job:
  // the port runs it when no control request waits and no round is due, and
  // calls `done` on its own thread with the reported value, or nullopt when
  // the port could not run it (stopping, line down, the device threw).
  virtual void Submit(const DeviceRequest& request, const DeviceRequest& report,
                      std::function<void(std::optional<std::int32_t> reported)> done) = 0;
};

// One door as the sync sees it.
struct SyncDoor {
  unsigned int data_id = 0;
  std::string port;                    // doors of one port sync one request at a time
  const CardRequests* cards = nullptr;  // never null
  CardPort* line = nullptr;             // never null; outlives the sync
};

struct SyncTiming {
  // A request without an answer is tried again after these pauses, one per
  // attempt after the first; the card ends "unknown" when they are used up.
  std::vector<std::chrono::milliseconds> retry_after{std::chrono::seconds(1), std::chrono::seconds(4)};
};

// One door's sync run as it goes.
struct DoorSyncProgress {
  unsigned int data_id = 0;
  std::size_t total = 0;  // changes the run started with (and any added to it since)
  std::size_t done = 0;   // changes that ended: acknowledged, refused, or unknown after the last attempt
  std::size_t acknowledged = 0;
  std::size_t refused = 0;
  std::size_t unknown = 0;
  bool running = false;
  std::chrono::steady_clock::time_point started{};
};

// Applies the ledger's pending changes to the controllers: per port one
// request at a time (the next one queued behind it, so the line never waits
// for the ledger), doors of different ports at once. Each outcome is in the
// ledger before it counts as done; a card the ledger has acknowledged is
// never sent again unless it is marked for resending. Refused cards end the
// run refused; unanswered ones are tried again after SyncTiming's pauses.
// A run ends when a door has nothing left to try; its result goes to the
// ledger ("done" or "failed").
class CardSync {
 public:
  // `database`: the event database file holding the ledger (its tables made).
  CardSync(std::string database, std::vector<SyncDoor> doors, SyncTiming timing = {});
  ~CardSync();  // stops: requests queued stay unsent, their rows as before
  CardSync(const CardSync&) = delete;
  CardSync& operator=(const CardSync&) = delete;

  // Starts a run for `doors` (all doors when empty); `all` marks every
  // present card of those doors for resending first. A door already in a
  // run keeps it and gets the new changes added. Gives the doors started.
  std::vector<unsigned int> Start(const std::vector<unsigned int>& doors, bool all);
  // Carries on the runs the runner was stopped in (the ledger's unfinished
  // ones).
  std::vector<unsigned int> Resume();
  std::vector<DoorSyncProgress> Progress() const;
  // Ends the runs in hand: what is queued on a port still runs and is
  // recorded, nothing more is sent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelhost
