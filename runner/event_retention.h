#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/clock_trust.h"
#include "host/worker_thread.h"

namespace qelhost {

// How much of the event table to keep. Off unless `days` or `rows` is set.
struct RetentionPolicy {
  std::optional<int> days;        // rows whose EventTime is older than this many days go
  std::optional<long long> rows;  // only the newest this many ids stay
  int batch_rows = 500;           // rows deleted in one transaction at most
  int interval_s = 60;            // a pass this often
  // Between batches the lock is free for this long, so a save that waits
  // for it never waits behind a whole pass, and few saves share their sync
  // with a batch's pages. Batches of 500 so go at 2000 rows a second, far
  // more than a unit stores.
  int batch_gap_ms = 250;
  bool enabled() const { return days.has_value() || rows.has_value(); }
};

// "Keep every row with an id above N": a reader that must see rows before
// they go (a forwarder whose broker has not acknowledged them) answers with
// the highest id it is done with. nullopt: nothing is held back. With no
// such reader there is no hold-back at all.
using RetentionFloor = std::function<std::optional<long long>()>;

// Deletes old rows of hxwpa31_event beside the devices' saves: on its own
// connection, in short transactions of at most batch_rows rows that wait
// for a writer's lock only briefly (a batch that cannot start now is tried
// at the next pass), and never a row above the floor. A row without a time
// is deleted only by the rows policy.
class EventRetention {
 public:
  // `clock` answers whether the unit's clock may date the days policy: while
  // it is suspect no row goes for its age (the rows policy still holds).
  using ClockSource = std::function<ClockVerdict()>;
  EventRetention(std::string file, RetentionPolicy policy, RetentionFloor floor = {}, ClockSource clock = {});
  ~EventRetention();
  EventRetention(const EventRetention&) = delete;
  EventRetention& operator=(const EventRetention&) = delete;

  // One pass: batch after batch until nothing more is due, the lock is not
  // to be had, or `stop` answers true. Returns the rows deleted; throws
  // std::runtime_error naming the file when it cannot be opened or read.
  long long RunOnce(const std::function<bool()>& stop = {});

  // A pass every interval_s on a thread of its own, logging what it
  // deleted; Stop() ends it within one batch.
  void Start();
  void Stop();

  // The local time "YYYY-MM-DD HH:MM:SS" `days` before `now`: rows with an
  // EventTime below it are due under the days policy.
  static std::string Cutoff(std::chrono::system_clock::time_point now, int days);

 private:
  std::string file_;
  RetentionPolicy policy_;
  RetentionFloor floor_;
  ClockSource clock_;
  bool age_held_ = false;  // the days policy held back at the last pass (logged once)
  WorkerThread thread_;
};

}  // namespace qelhost
