#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_types/card_requests.h"
#include "device_types/device_line.h"
#include "device_types/link_health.h"
#include "framework/qel_spdevice.h"
#include "host/tty_line.h"
#include "host/worker_thread.h"
#include "runner/heartbeat.h"

namespace qelhost {

struct PortTiming {
  int poll_interval_ms = 1000;
  int reply_timeout_ms = 1000;
  // The longest gap between two probes of a door marked offline (see
  // LinkHealth for the back-off up to it).
  int offline_poll_interval_s = 30;
  // How long a probe (see PortWorker) waits for its first byte: a
  // controller that is there answers a poll within a few milliseconds.
  // 0: the reply timeout; never longer than it.
  int probe_timeout_ms = 0;
  // The time between two rounds while background requests keep the line
  // busy (see Background); never shorter than poll_interval_ms.
  int busy_poll_interval_ms = 5000;
};

// How one exchange went.
struct ExchangeOutcome {
  bool held_back = false;            // RefreshStatus sent nothing
  bool contact_only = false;         // an offline door between probes: its poll never reached the wire
  bool ended = false;                // process returned 0: the reply was complete
  bool timed_out = false;            // no byte for reply_timeout_ms
  bool line_failed = false;          // the line is closed or broken
  bool stopped = false;              // the port stopped it: nothing after the last process call was taken
  bool unexpected = false;           // a reply that cannot answer what was sent
  std::size_t parity_errors = 0;     // bytes of the last chunk that failed the check; not fed
  std::vector<unsigned char> reply;  // every byte handed to process
  std::string error;                 // what the device threw, if it did
};

struct IoctlOutcome {
  int result = 0;
  int written = 0;
  std::int32_t out = 0;  // meaningful when written >= 4
  bool sent = false;     // the request put bytes on the line
  ExchangeOutcome exchange;
  std::string error;     // the device threw
  bool dropped = false;  // the port stopped before the request ran
  // What the report request that followed it gave (its `out`, when it wrote
  // 4 bytes); empty without a report, when the request sent nothing, or when
  // the report wrote less or threw.
  std::optional<std::int32_t> reported;
};

// The thread of one serial port. The bus is half duplex, so everything that
// touches it runs here, one exchange at a time: the devices' rounds in turn,
// once per poll interval, and control requests between two exchanges.
//
// A round is RefreshStatus and, when it sent a poll, every received chunk
// handed to process at once, until process says the exchange is over or no
// byte comes for reply_timeout_ms. Nothing waits after a complete reply.
//
// Each door has its own LinkHealth: a door that misses
// LinkHealth::kMissesOffline polls in a row is offline, and is then only
// probed, ever less often up to every offline_poll_interval_s, so a dead
// controller does not cost the live ones a reply timeout every round. A
// probe is a poll of an offline door or of one that never answered; it waits
// probe_timeout_ms for its first byte. The first cycle after a start polls
// every door once (a door never heard waits the probe timeout); after it a
// cycle sends at most one probe, the one waiting longest, so absent doors
// never bunch into one round. An offline door's contact is still followed
// every round (see Round). While the port is not open, every round of its
// doors follows the contact and counts a missed poll, so an absent adapter
// takes its doors offline as a silent line does.
//
// Every door's contact is followed at least once a second whatever the line
// does: while one door's exchange waits for its bytes (a long readout, a
// probe), the other doors get their contact-only round between two reads,
// and between cycles too when the poll interval is long. A door's own
// changes during its exchange wait in the host's input queue and are taken
// at once when the exchange ends.
//
// Background requests (card lists going out) take the line when nothing
// else wants it: never while a control request waits or a round is due.
// While they keep coming the rounds come every busy_poll_interval_ms
// instead of every poll_interval_ms, so the line mostly carries them; a
// round's exchange still runs whole (a readout its poll starts waits for
// at most the one background request in hand), and the contacts are
// followed between two background requests as between two rounds.
//
// Stop cuts an exchange short after the process call in hand: a readout of
// thousands of held records must not keep a stopping runner for minutes.
// The device has then acknowledged only what it took, so the controller
// keeps the rest for the next start.
class PortWorker {
 public:
  // The longest a stop waits for a reply that may still come.
  static constexpr int kStopCheckMs = 500;
  // A door's contact not followed for this long is followed at the next
  // read slice (at most kStopCheckMs away), so at least once a second.
  static constexpr int kContactFollowMs = 500;
  // Contact-only rounds that take a door's waiting input changes at once
  // after its exchange; any left wait for its next rounds.
  static constexpr int kMaxChangesTaken = 16;

  PortWorker(std::shared_ptr<DuplexLine> line, PortTiming timing);
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // The line the devices of this port send through (attach it with
  // AttachLine); it lets the worker see whether a request sent anything.
  std::shared_ptr<DuplexLine> DeviceLine() const;
  const std::string& Name() const { return name_; }
  int reply_timeout_ms() const { return timing_.reply_timeout_ms; }
  int probe_timeout_ms() const;

  // Before Start; the worker does not own the device. The device is
  // attached to a line of its own on this port's, the one its type makes
  // (DeviceType::WrapLine, found by the device's DeviceType()), which sees
  // its traffic for its link figures; a device of a type the host does not
  // know gets a plain DeviceLine.
  void AddDevice(QelSPDevice* device);
  // The link figures of a device added here; any thread.
  LinkFigures Link(const QelSPDevice* device) const;
  // Before Start, for a port whose device is not there yet (an adapter not
  // plugged in): the thread tries to open it once per cycle.
  void DeferOpen() { awaiting_open_ = true; }
  // Whether the port's line is open: false from DeferOpen, or from a read
  // that found the line closed or broken, until the thread opens it again.
  bool PortOpen() const { return !awaiting_open_; }
  // Stamped around every device and line call of the port thread.
  const Heartbeat& heartbeat() const { return heartbeat_; }
  void Start();
  // Ends the current exchange after the process call in hand, then stops
  // the thread. Requests still queued are answered with an error.
  void Stop();
  // Asks the thread to stop and returns at once; Stop waits for it. A runner
  // asks every port first, so the ports stop together.
  void RequestStop();

  // Runs DeviceIoControl for `device` on the port thread between two
  // exchanges, then feeds the reply to process like a round's; with
  // `report`, and when the request sent anything, then runs the report
  // request in the same job (nothing else of the device's between them) and
  // gives its value in `reported`. Throws std::runtime_error when the port
  // stops first or `wait` passes.
  IoctlOutcome Ioctl(QelSPDevice* device, int code, const std::string& input, std::chrono::milliseconds wait,
                     const DeviceRequest* report = nullptr);
  // Queues `request` with its `report` as one background job, after the
  // background jobs already queued, and returns at once. The port thread
  // runs it as Ioctl would and calls `done` with the outcome. A job still
  // queued when the port stops is dropped (outcome.dropped): `done` is then
  // called on the port thread as it ends, by Stop for a port never started,
  // or at once on the calling thread when the port is already stopping, so
  // `done` must not take a lock its caller holds around Background. Throws
  // std::logic_error for a device never added to this port.
  void Background(QelSPDevice* device, DeviceRequest request, DeviceRequest report,
                  std::function<void(const IoctlOutcome&)> done);
  // Control requests queued and not yet taken by the port thread.
  std::size_t QueuedRequests();
  // Background jobs queued and not yet taken.
  std::size_t QueuedBackground();
  // The time between two rounds as the loop now keeps it: the busy interval
  // while a background job waits or one ended within the last poll
  // interval, the poll interval otherwise.
  std::chrono::milliseconds RoundInterval();

  // One round, one cycle or one control request, on the calling thread; the
  // port thread uses these, and tests drive them directly without Start.
  ExchangeOutcome Round(QelSPDevice* device);
  // One cycle of the port thread: every door's round, every door not yet
  // polled polled, and at most one probe of a door that has been.
  void Cycle();
  IoctlOutcome RunIoctl(QelSPDevice* device, int code, const std::string& input, const DeviceRequest* report = nullptr);
  // Takes the first background job, if any, and runs it as the loop does.
  // false when none waits.
  bool RunBackground();

 private:
  class WatchedLine;
  struct Door {
    QelSPDevice* device = nullptr;
    std::unique_ptr<LinkHealth> health;
    std::shared_ptr<qelhost::DeviceLine> line;  // the class, not PortWorker::DeviceLine()
    std::chrono::steady_clock::time_point contact_followed{};
  };

  Door& DoorOf(const QelSPDevice* device);
  const Door& DoorOf(const QelSPDevice* device) const;
  ExchangeOutcome RoundOf(Door& door, bool probe_allowed);
  // Reads the reply to what the door just sent and hands each chunk to its
  // process until the exchange is over. first_timeout_ms: how long the
  // first byte may take (a probe's is shorter).
  ExchangeOutcome TakeReply(Door& door, int first_timeout_ms);
  // The round of a door whose port is not open: its contact, and a miss.
  ExchangeOutcome RoundWithoutLine(Door& door);
  // The contact-only round: RefreshStatus on a muted line, no reply awaited.
  void FollowContact(Door& door);
  // Every door but `busy` whose contact is due (or has changes waiting).
  void FollowOtherContacts(const Door* busy);
  void TakeWaitingChanges(Door& door);
  // Throws away late bytes of an earlier exchange, charged to the door it
  // followed.
  void DiscardLate();
  void Count(Door& door, const ExchangeOutcome& outcome, bool poll);
  void LogFigures();

  void Loop();
  bool Stopping();
  void RunJobs();
  // The report request right after a request's reply (see Ioctl).
  void Report(Door& door, const DeviceRequest& report, IoctlOutcome& outcome);
  std::chrono::milliseconds RoundIntervalLocked(std::chrono::steady_clock::time_point now) const;
  // Answers every background job still queued with outcome.dropped.
  void DropBackground();
  void CheckLine();
  // A checked read (see DuplexLine::ReadChecked) of up to reply_timeout_ms in slices of kStopCheckMs; 0 when it
  // timed out or the port is stopping.
  long ReadReply(const Door& busy, int timeout_ms, unsigned char* buf, unsigned char* errors, std::size_t cap);

  std::shared_ptr<DuplexLine> line_;
  std::shared_ptr<WatchedLine> watched_;
  const std::string name_;
  const PortTiming timing_;
  std::vector<Door> doors_;
  Door* last_fed_ = nullptr;  // port thread only: whose exchange late bytes belong to

  // Guards jobs_, background_ and thread_'s stop flag; wake_ waits on it. Held
  // only to look at or change those, never across a device call, a line
  // call or a wait for a job's outcome, so any thread may take it briefly.
  // Lock order: Runner::devices_mutex_ before it (a control request queues
  // its job here under the devices lock); nothing is locked while it is
  // held.
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;  // answers the client when the job will never run
  };
  std::deque<Job> jobs_;
  struct BackgroundJob {
    QelSPDevice* device = nullptr;
    DeviceRequest request;
    DeviceRequest report;
    std::function<void(const IoctlOutcome&)> done;
  };
  std::deque<BackgroundJob> background_;
  // When the last background job ended; written by the port thread under
  // mutex_, so RoundInterval may read it from any thread.
  std::optional<std::chrono::steady_clock::time_point> background_ended_;
  // A job taken from the queue and not ended yet keeps the line busy too.
  bool background_running_ = false;
  // Its stop flag is under mutex_ too: a request is refused or queued in one
  // step with the stop, and the loop's wait on wake_ ends for either.
  WorkerThread thread_{mutex_, wake_};
  // The line waits to be opened again (see PortOpen); written before Start
  // and by the port thread only.
  std::atomic<bool> awaiting_open_{false};
  Heartbeat heartbeat_;
};

}  // namespace qelhost
