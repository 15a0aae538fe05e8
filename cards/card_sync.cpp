#include "cards/card_sync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "host/worker_thread.h"

namespace qelhost {
namespace {

using Clock = std::chrono::steady_clock;

// A port holds at most this many of the sync's requests: the one it runs
// and the one queued behind it, so that the port never waits for the sync
// to record an outcome before it has the next card.
constexpr std::size_t kRequestsInHand = 2;

// What a row wanted when it was sent: a card that ended refused or unknown
// in a run is taken into it again only when this changed.
std::string WantedSignature(const LedgerRow& row) {
  return std::string(Text(row.wanted)) + "\n" + row.card.number + "\n" + row.card.end_date;
}

TellOutcome OutcomeOf(const CardRequests& cards, std::optional<std::int32_t> reported) {
  const RequestOutcome outcome = reported ? cards.Outcome(*reported) : RequestOutcome::kUnknown;
  if (outcome == RequestOutcome::kAcknowledged) return TellOutcome::kAcknowledged;
  return outcome == RequestOutcome::kRefused ? TellOutcome::kRefused : TellOutcome::kUnknown;
}

// The state shared with the ports' `done` callbacks, which may come after
// the sync is gone: they find it closed and drop the answer (its row stays
// "sent", so the next run sends it again).
struct Shared {
  std::mutex mutex;
  bool closed = false;  // under mutex
};

}  // namespace

class CardSync::Impl {
 public:
  Impl(const std::string& database, std::vector<SyncDoor> doors, SyncTiming timing);
  ~Impl() { Stop(); }

  std::vector<unsigned int> Start(const std::vector<unsigned int>& doors, bool all);
  std::vector<unsigned int> Resume();
  std::vector<DoorSyncProgress> Progress() const;
  void Stop();

 private:
  struct Answer {
    unsigned int door;
    std::int64_t card;
    std::optional<std::int32_t> reported;
  };
  struct Retry {
    Clock::time_point due;
    std::int64_t card;
  };
  // One door's run; every member under shared_->mutex.
  struct DoorRun {
    SyncDoor door;
    bool ever = false;  // has had a run in this sync
    DoorSyncProgress progress;
    std::deque<std::int64_t> queue;              // cards to send, in the ledger's order
    std::vector<Retry> retries;                  // unanswered, waiting for their pause
    std::set<std::int64_t> in_run;               // queued, waiting or in hand
    std::map<std::int64_t, int> tries;           // requests sent in this run, of the cards in it
    std::map<std::int64_t, std::string> sent;    // their wanted signature when sent
    std::map<std::int64_t, std::string> failed;  // ended refused or unknown in this run
    std::size_t in_hand = 0;                     // requests the port holds
  };
  struct Port {
    std::vector<DoorRun*> doors;
    std::size_t turn = 0;  // the door whose card goes next
    std::size_t in_hand = 0;
    std::deque<Answer> answers;
    bool poked = false;  // a Start or Resume gave it cards
    std::condition_variable wake;
    std::unique_ptr<CardLedger> ledger;  // this port's thread's own
    std::unique_ptr<WorkerThread> thread;
  };

  void Loop(Port& port);
  // Each with shared_->mutex held through `lock`, which they may release
  // for the ledger and the port; true when they did something.
  bool RecordAnswer(Port& port, std::unique_lock<std::mutex>& lock);
  bool EndFinishedRuns(Port& port, std::unique_lock<std::mutex>& lock);
  bool SendNext(Port& port, std::unique_lock<std::mutex>& lock);
  void Drain(Port& port, std::unique_lock<std::mutex>& lock);

  // With shared_->mutex held.
  void Ended(DoorRun& run, std::int64_t card, TellOutcome outcome);
  void Take(DoorRun& run, const std::vector<LedgerRow>& pending, bool fresh, bool all);
  // A door's pending rows read for a Start or Resume, and whether they begin
  // a run of it (`fresh`) or join the one it is in.
  struct Taken {
    DoorRun* run;
    std::vector<LedgerRow> pending;
    bool fresh;
  };
  // With the run lock held: takes them into their runs; none once stopping.
  std::vector<unsigned int> TakeAll(const std::vector<Taken>& taken, bool all);
  bool Running(const DoorRun& run) const;
  bool Stopping() const;
  static void Poke(Port& port) {
    port.poked = true;
    port.wake.notify_all();
  }
  DoorRun* Find(unsigned int door);

  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const SyncTiming timing_;
  std::vector<std::unique_ptr<DoorRun>> runs_;
  std::map<std::string, std::unique_ptr<Port>> ports_;
  bool stopping_ = false;  // under shared_->mutex
  Clock::time_point stop_deadline_{};

  // The run lock: Start, Resume and a run's end, so that a door's run never
  // ends while a Start adds to it. Taken before shared_->mutex.
  mutable std::mutex runs_mutex_;
  std::unique_ptr<CardLedger> control_ledger_;  // under runs_mutex_
};

CardSync::Impl::Impl(const std::string& database, std::vector<SyncDoor> doors, SyncTiming timing)
    : timing_(std::move(timing)), control_ledger_(std::make_unique<CardLedger>(database)) {
  for (SyncDoor& door : doors) {
    auto run = std::make_unique<DoorRun>();
    run->progress.data_id = door.data_id;
    std::unique_ptr<Port>& port = ports_[door.port];
    if (!port) {
      port = std::make_unique<Port>();
      port->ledger = std::make_unique<CardLedger>(database);
      port->thread = std::make_unique<WorkerThread>(shared_->mutex, port->wake);
    }
    run->door = std::move(door);
    port->doors.push_back(run.get());
    runs_.push_back(std::move(run));
  }
  for (auto& [name, port] : ports_) port->thread->Start([this, p = port.get()] { Loop(*p); });
}

CardSync::Impl::DoorRun* CardSync::Impl::Find(unsigned int door) {
  for (auto& run : runs_) {
    if (run->door.data_id == door) return run.get();
  }
  return nullptr;
}

void CardSync::Impl::Take(DoorRun& run, const std::vector<LedgerRow>& pending, bool fresh, bool all) {
  if (fresh) {
    run.ever = true;
    run.progress = DoorSyncProgress{};
    run.progress.data_id = run.door.data_id;
    run.progress.running = true;
    run.progress.started = Clock::now();
    run.failed.clear();
  }
  for (const LedgerRow& row : pending) {
    const std::int64_t id = row.card.id;
    if (run.in_run.count(id)) continue;
    const auto failed = run.failed.find(id);
    if (failed != run.failed.end() && failed->second == WantedSignature(row) && !all) continue;
    if (failed != run.failed.end()) run.failed.erase(failed);
    run.in_run.insert(id);
    run.queue.push_back(id);
    ++run.progress.total;
  }
}

std::vector<unsigned int> CardSync::Impl::TakeAll(const std::vector<Taken>& taken, bool all) {
  std::vector<unsigned int> doors;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (stopping_) return doors;
  // All at once, so that doors of one port take turns from the first card.
  for (const Taken& t : taken) {
    Take(*t.run, t.pending, t.fresh, all);
    doors.push_back(t.run->door.data_id);
  }
  for (const Taken& t : taken) Poke(*ports_[t.run->door.port]);
  return doors;
}

bool CardSync::Impl::Running(const DoorRun& run) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return run.progress.running;
}

bool CardSync::Impl::Stopping() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return stopping_;
}

std::vector<unsigned int> CardSync::Impl::Start(const std::vector<unsigned int>& doors, bool all) {
  std::lock_guard<std::mutex> runs(runs_mutex_);
  if (Stopping()) return {};
  std::vector<unsigned int> targets = doors;
  if (targets.empty()) {
    for (auto& run : runs_) targets.push_back(run->door.data_id);
  }
  std::vector<Taken> taken;
  std::exception_ptr failure;
  try {
    for (unsigned int door : targets) {
      DoorRun* run = Find(door);
      if (!run || std::any_of(taken.begin(), taken.end(), [run](const Taken& t) { return t.run == run; })) continue;
      if (all) control_ledger_->MarkResend(door);
      Taken t{run, control_ledger_->Pending(door), !Running(*run)};
      // Only a run's end clears `running`, under the run lock held here.
      if (t.fresh) control_ledger_->BeginSyncRun(door);
      taken.push_back(std::move(t));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<unsigned int> started = TakeAll(taken, all);
  if (failure) std::rethrow_exception(failure);
  return started;
}

std::vector<unsigned int> CardSync::Impl::Resume() {
  std::lock_guard<std::mutex> runs(runs_mutex_);
  if (Stopping()) return {};
  std::vector<Taken> taken;
  for (unsigned int door : control_ledger_->UnfinishedSyncRuns()) {
    DoorRun* run = Find(door);
    // One no longer ours stays as it was; one a Start took up goes on.
    if (!run || Running(*run)) continue;
    Taken t{run, control_ledger_->Pending(door), true};
    if (t.pending.empty()) {
      control_ledger_->EndSyncRun(door, sync_result::kStopped);
    } else {
      taken.push_back(std::move(t));
    }
  }
  return TakeAll(taken, false);
}

std::vector<DoorSyncProgress> CardSync::Impl::Progress() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<DoorSyncProgress> out;
  for (const auto& run : runs_) {
    if (run->ever) out.push_back(run->progress);
  }
  return out;
}

void CardSync::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = Clock::now() + timing_.stop_wait;
    }
  }
  for (auto& [name, port] : ports_) port->thread->RequestStop();
  for (auto& [name, port] : ports_) port->thread->Stop();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closed = true;
  for (auto& run : runs_) run->progress.running = false;
}

void CardSync::Impl::Loop(Port& port) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (;;) {
    if (port.thread->StoppingLocked()) break;
    port.poked = false;
    if (RecordAnswer(port, lock) || EndFinishedRuns(port, lock) || SendNext(port, lock)) continue;
    Clock::time_point next = Clock::now() + std::chrono::hours(1);
    for (DoorRun* run : port.doors) {
      for (const Retry& retry : run->retries) next = std::min(next, retry.due);
    }
    if (!port.thread->WaitUntil(lock, next, [&port] { return port.poked || !port.answers.empty(); })) break;
  }
  Drain(port, lock);
}

void CardSync::Impl::Drain(Port& port, std::unique_lock<std::mutex>& lock) {
  while (port.in_hand > 0) {
    if (RecordAnswer(port, lock)) continue;
    if (!port.wake.wait_until(lock, stop_deadline_, [&port] { return !port.answers.empty(); })) break;
  }
}

bool CardSync::Impl::RecordAnswer(Port& port, std::unique_lock<std::mutex>& lock) {
  if (port.answers.empty()) return false;
  const Answer answer = port.answers.front();
  port.answers.pop_front();
  DoorRun* run = Find(answer.door);
  const TellOutcome outcome = OutcomeOf(*run->door.cards, answer.reported);
  std::string error;
  lock.unlock();
  try {
    port.ledger->RecordOutcome(answer.door, answer.card, outcome);
  } catch (const std::exception& e) {
    error = e.what();
  }
  lock.lock();
  --port.in_hand;
  --run->in_hand;
  if (!error.empty()) {
    // Not recorded, so it cannot count as acknowledged: its row still says
    // "sent", and the next run sends it again.
    run->progress.last_error = error;
    Ended(*run, answer.card, TellOutcome::kUnknown);
  } else if (outcome == TellOutcome::kUnknown && !stopping_ &&
             run->tries[answer.card] <= static_cast<int>(timing_.retry_after.size())) {
    run->retries.push_back({Clock::now() + timing_.retry_after[run->tries[answer.card] - 1], answer.card});
  } else {
    Ended(*run, answer.card, outcome);
  }
  return true;
}

void CardSync::Impl::Ended(DoorRun& run, std::int64_t card, TellOutcome outcome) {
  DoorSyncProgress& p = run.progress;
  ++p.done;
  if (outcome == TellOutcome::kAcknowledged) ++p.acknowledged;
  if (outcome == TellOutcome::kRefused) ++p.refused;
  if (outcome == TellOutcome::kUnknown) ++p.unknown;
  if (outcome != TellOutcome::kAcknowledged) run.failed[card] = run.sent[card];
  run.in_run.erase(card);
  run.tries.erase(card);
  run.sent.erase(card);
}

bool CardSync::Impl::EndFinishedRuns(Port& port, std::unique_lock<std::mutex>& lock) {
  auto finished = [this](const DoorRun& run) {
    return run.progress.running && !stopping_ && run.queue.empty() && run.retries.empty() && run.in_hand == 0;
  };
  if (std::none_of(port.doors.begin(), port.doors.end(), [&](DoorRun* run) { return finished(*run); })) return false;
  lock.unlock();
  {
    std::lock_guard<std::mutex> runs(runs_mutex_);
    std::vector<std::pair<DoorRun*, SyncRunCounts>> ending;
    lock.lock();
    for (DoorRun* run : port.doors) {
      if (!finished(*run)) continue;
      const DoorSyncProgress& p = run->progress;
      ending.push_back({run, SyncRunCounts{p.total, p.acknowledged, p.refused, p.unknown}});
    }
    lock.unlock();
    for (auto& [run, counts] : ending) {
      const char* result = counts.refused + counts.unknown > 0 ? sync_result::kFailed : sync_result::kDone;
      std::string error;
      try {
        port.ledger->EndSyncRun(run->door.data_id, result, counts);
      } catch (const std::exception& e) {
        error = e.what();
      }
      lock.lock();
      if (!error.empty()) run->progress.last_error = error;
      run->progress.running = false;
      run->failed.clear();
      lock.unlock();
    }
  }
  lock.lock();
  return true;
}

bool CardSync::Impl::SendNext(Port& port, std::unique_lock<std::mutex>& lock) {
  if (stopping_ || port.in_hand >= kRequestsInHand || port.doors.empty()) return false;
  const Clock::time_point now = Clock::now();
  DoorRun* run = nullptr;
  std::int64_t card = 0;
  // Doors of the port take turns card by card; a door's due retries go
  // before its queue.
  for (std::size_t k = 0; k < port.doors.size() && !run; ++k) {
    DoorRun* candidate = port.doors[(port.turn + k) % port.doors.size()];
    if (!candidate->progress.running) continue;
    auto due = std::min_element(candidate->retries.begin(), candidate->retries.end(),
                                [](const Retry& a, const Retry& b) { return a.due < b.due; });
    if (due != candidate->retries.end() && due->due <= now) {
      card = due->card;
      candidate->retries.erase(due);
    } else if (!candidate->queue.empty()) {
      card = candidate->queue.front();
      candidate->queue.pop_front();
    } else {
      continue;
    }
    run = candidate;
    port.turn = (port.turn + k + 1) % port.doors.size();
  }
  if (!run) return false;
  ++port.in_hand;
  ++run->in_hand;
  const SyncDoor door = run->door;
  lock.unlock();

  // The row as it is now: an import since the run began may have changed
  // what it asks, or left it nothing to ask.
  std::optional<LedgerRow> row;
  std::string error;
  PendingChange change = PendingChange::kNone;
  try {
    row = port.ledger->Row(door.data_id, card);
    if (row) change = PendingOf(*row);
    if (change == PendingChange::kDelete) {
      port.ledger->RecordSent(door.data_id, card, ToldAction::kDelete, CardEntry{card, "", ""});
    } else if (change != PendingChange::kNone) {
      port.ledger->RecordSent(door.data_id, card, ToldAction::kAdd, row->card);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty() && change != PendingChange::kNone) {
    lock.lock();
    ++run->tries[card];
    run->sent[card] = WantedSignature(*row);
    lock.unlock();
    const DeviceRequest request =
        change == PendingChange::kDelete ? door.cards->Delete(card) : door.cards->Add(row->card);
    door.line->Submit(request, door.cards->Report(),
                      [shared = shared_, p = &port, id = door.data_id, card](std::optional<std::int32_t> reported) {
                        std::lock_guard<std::mutex> answer(shared->mutex);
                        if (shared->closed) return;
                        p->answers.push_back({id, card, reported});
                        p->wake.notify_all();
                      });
    lock.lock();
    return true;
  }
  lock.lock();
  --port.in_hand;
  --run->in_hand;
  if (!error.empty()) {
    run->progress.last_error = error;
    Ended(*run, card, TellOutcome::kUnknown);
  } else {
    // Nothing to send after all: no longer a change of this run.
    --run->progress.total;
    run->in_run.erase(card);
    run->tries.erase(card);
  }
  return true;
}

CardSync::CardSync(std::string database, std::vector<SyncDoor> doors, SyncTiming timing)
    : impl_(std::make_unique<Impl>(database, std::move(doors), std::move(timing))) {}

CardSync::~CardSync() = default;

std::vector<unsigned int> CardSync::Start(const std::vector<unsigned int>& doors, bool all) {
  return impl_->Start(doors, all);
}

std::vector<unsigned int> CardSync::Resume() { return impl_->Resume(); }

std::vector<DoorSyncProgress> CardSync::Progress() const { return impl_->Progress(); }

void CardSync::Stop() { impl_->Stop(); }

}  // namespace qelhost
