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
  std::string port;                     // doors of one port sync one request at a time
  const CardRequests* cards = nullptr;  // never null
  CardPort* line = nullptr;             // never null; outlives the sync
};

struct SyncTiming {
  // A request without an answer is tried again after these pauses, one per
  // attempt after the first; the card ends "unknown" when they are used up.
  // Other cards go on meanwhile.
  std::vector<std::chrono::milliseconds> retry_after{std::chrono::seconds(1), std::chrono::seconds(4)};
  // How long Stop waits for the answers to the requests a port holds (one
  // running, one queued), so that their outcomes are recorded.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(5)};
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
  // The last error of the ledger in this run (a card it could not record
  // is counted unknown; a card it could not read is not sent), empty when
  // none.
  std::string last_error;
};

// Applies the ledger's pending changes to the controllers: per port one
// request at a time (the next one queued behind it, so the line never waits
// for the ledger), doors of different ports at once. Each outcome is in the
// ledger before it counts as done; a card the ledger has acknowledged is
// never sent again unless it is marked for resending. Refused cards end the
// run refused; unanswered ones are tried again after SyncTiming's pauses.
// A run ends when a door has nothing left to try; its result goes to the
// ledger ("done" or "failed").
//
// Threads: one per port, which sends and records; the port calls `done` on
// its own thread, which only hands the answer over. Start, Resume, Progress
// and Stop may be called from any thread. Locks: the sync's run lock (Start,
// Resume, a run's end) before its state lock (everything else, and `done`);
// neither is held across CardPort::Submit, so a port may call `done` at once.
class CardSync {
 public:
  // `database`: the event database file holding the ledger (its tables
  // made). Opens the ledger once for each port and once for Start and
  // Resume, and starts a thread for each port; throws what CardLedger
  // throws.
  CardSync(std::string database, std::vector<SyncDoor> doors, SyncTiming timing = {});
  ~CardSync();  // Stop

  CardSync(const CardSync&) = delete;
  CardSync& operator=(const CardSync&) = delete;

  // Starts a run for `doors` (all doors when empty; doors the sync was not
  // given are left out); `all` marks every present card of those doors for
  // resending first. A door already in a run keeps it and gets the new
  // changes added (a card that ended refused or unknown in it only when it
  // changed since, or with `all`). Gives the doors started or joined; none
  // after Stop. Throws what the ledger throws when it cannot be read, the
  // doors before the one that failed started.
  std::vector<unsigned int> Start(const std::vector<unsigned int>& doors, bool all);
  // Carries on the runs the runner was stopped in (the ledger's unfinished
  // ones, of the doors the sync was given): acknowledged cards are not sent
  // again. One with nothing left to do is ended "stopped". Gives the doors
  // resumed.
  std::vector<unsigned int> Resume();
  // The doors that have had a run since the sync was made, in the order
  // given to it.
  std::vector<DoorSyncProgress> Progress() const;
  // Ends the runs in hand: what is queued on a port still runs and is
  // recorded (waiting for it at most SyncTiming::stop_wait), nothing more is
  // sent. The ledger keeps them unfinished, for Resume at the next start.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelhost
