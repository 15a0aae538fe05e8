#include "runner/port_worker.h"

#include <algorithm>
#include <stdexcept>

#include "device_types/device_types.h"
#include "host/forwarding_line.h"
#include "runner/log.h"

namespace qelhost {

// Forwards to the port's line and counts the writes, so the worker knows
// whether a control request put anything on the bus (and a reply is due).
// A device's OpenPort must not throw into the device: a failed open is
// logged and reported as false.
class PortWorker::WatchedLine : public ForwardingLine {
 public:
  using ForwardingLine::ForwardingLine;

  bool Open() override {
    try {
      return ForwardingLine::Open();
    } catch (const std::exception& e) {
      LogAs(LogPriority::kWarning, "{}", e.what());
      return false;
    }
  }
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override {
    writes_.fetch_add(1);
    return ForwardingLine::Write(data, len, parity);
  }

  std::uint64_t Writes() const { return writes_.load(); }

 private:
  std::atomic<std::uint64_t> writes_{0};
};

PortWorker::PortWorker(std::shared_ptr<DuplexLine> line, PortTiming timing)
    : line_(std::move(line)), watched_(std::make_shared<WatchedLine>(line_)), name_(line_->Name()), timing_(timing) {}

PortWorker::~PortWorker() { Stop(); }

std::shared_ptr<DuplexLine> PortWorker::DeviceLine() const { return watched_; }

int PortWorker::probe_timeout_ms() const {
  return timing_.probe_timeout_ms > 0 ? std::min(timing_.probe_timeout_ms, timing_.reply_timeout_ms)
                                      : timing_.reply_timeout_ms;
}

void PortWorker::AddDevice(QelSPDevice* device) {
  Door door;
  door.device = device;
  door.health = std::make_unique<LinkHealth>(std::chrono::seconds(timing_.offline_poll_interval_s));
  const DeviceType* type = FindDeviceType(device->DeviceType());
  door.line =
      type != nullptr ? type->WrapLine(watched_, door.health.get()) : std::make_shared<qelhost::DeviceLine>(watched_);
  device->AttachLine(door.line);
  doors_.push_back(std::move(door));
}

PortWorker::Door& PortWorker::DoorOf(const QelSPDevice* device) {
  for (Door& door : doors_) {
    if (door.device == device) return door;
  }
  throw std::logic_error("port " + name_ + ": a device that was never added");
}

const PortWorker::Door& PortWorker::DoorOf(const QelSPDevice* device) const {
  return const_cast<PortWorker*>(this)->DoorOf(device);
}

LinkFigures PortWorker::Link(const QelSPDevice* device) const { return DoorOf(device).health->Figures(); }

void PortWorker::CheckLine() {
  if (!awaiting_open_) return;
  // A vanished adapter or simulator: try again once per cycle.
  line_->Close();
  try {
    HeartbeatScope call(heartbeat_, "Open");
    if (line_->Open()) {
      awaiting_open_ = false;
      Log("port {}: open again", name_);
    }
  } catch (const std::exception&) {
  }
}

void PortWorker::Cycle() {
  CheckLine();
  // A door not polled yet has its poll in this cycle, whatever the others
  // do: after a start every door is heard in the first round. Of the doors
  // that then stayed silent, the probe waiting longest goes first and the
  // others wait for later cycles, so a cycle takes at most one probe
  // timeout for absent doors.
  const auto now = std::chrono::steady_clock::now();
  Door* probe = nullptr;
  for (Door& door : doors_) {
    if (!door.health->Probing() || !door.health->Polled() || !door.health->PollDue(now)) continue;
    if (probe == nullptr || door.health->ProbeDueSince() < probe->health->ProbeDueSince()) probe = &door;
  }
  for (Door& door : doors_) {
    RunJobs();
    if (Stopping()) return;
    RoundOf(door, &door == probe || !door.health->Polled());
  }
  RunJobs();
  LogFigures();
}

// An offline door between two probes still has its round, without the
// wire: the framework's RefreshStatus is the one operation that follows the
// door contact, and it always sends the poll too, so the door gets a line
// that drops its writes and pauses for that call, and no reply is awaited.
// That leaves the device as after any unanswered poll: state_ awaits a poll
// reply (none is fed; the next round's RefreshStatus sets it afresh, and a
// control request sets its own after the worker empties the accumulation),
// the receive accumulation is empty, and the door event of a contact change
// is stored on time. Skipping RefreshStatus would delay that event by up to
// the probe interval; a new plug-in operation is not ours to add. The same
// contact-only round follows the other doors' contacts during a long
// exchange: it touches only the device it is for, never the one whose
// exchange is in hand.
ExchangeOutcome PortWorker::Round(QelSPDevice* device) { return RoundOf(DoorOf(device), /*probe_allowed=*/true); }

ExchangeOutcome PortWorker::RoundOf(Door& door, bool probe_allowed) {
  QelSPDevice* device = door.device;
  if (awaiting_open_) return RoundWithoutLine(door);
  DiscardLate();
  const auto now = std::chrono::steady_clock::now();
  const bool probing = door.health->Probing();
  const bool poll = door.health->PollDue(now) && (!probing || probe_allowed);
  int sent = 0;
  door.contact_followed = now;
  try {
    door.line->SetMuted(!poll);
    HeartbeatScope call(heartbeat_, "RefreshStatus");
    sent = device->RefreshStatus();
    door.line->SetMuted(false);
  } catch (const std::exception& e) {
    door.line->SetMuted(false);
    LogAs(LogPriority::kWarning, "port {}: device {}: RefreshStatus failed: {}", name_, device->DataId(), e.what());
    ExchangeOutcome outcome;
    outcome.error = e.what();
    return outcome;
  }
  if (sent != 1 || !poll) {
    ExchangeOutcome outcome;
    outcome.held_back = sent != 1;
    outcome.contact_only = sent == 1;
    return outcome;
  }
  ExchangeOutcome outcome = TakeReply(door, probing ? probe_timeout_ms() : timing_.reply_timeout_ms);
  Count(door, outcome, /*poll=*/true);
  if (!Stopping() && !outcome.line_failed) TakeWaitingChanges(door);
  return outcome;
}

// The port is not open (an adapter unplugged, a simulator gone): the
// contact is still followed, and the door's missed poll counted, so that it
// goes offline as a silent one does instead of staying stale for ever.
ExchangeOutcome PortWorker::RoundWithoutLine(Door& door) {
  FollowContact(door);
  const std::string line = door.health->OnNoLine(std::chrono::steady_clock::now(), LinkTime::Now());
  if (!line.empty()) Log("port {}: device {}: {}", name_, door.device->DataId(), line);
  ExchangeOutcome outcome;
  outcome.contact_only = true;
  outcome.line_failed = true;
  return outcome;
}

void PortWorker::FollowContact(Door& door) {
  door.contact_followed = std::chrono::steady_clock::now();
  door.line->SetMuted(true);
  try {
    HeartbeatScope call(heartbeat_, "RefreshStatus");
    door.device->RefreshStatus();
  } catch (const std::exception& e) {
    LogAs(LogPriority::kWarning, "port {}: device {}: RefreshStatus failed: {}", name_, door.device->DataId(),
          e.what());
  }
  door.line->SetMuted(false);
}

void PortWorker::FollowOtherContacts(const Door* busy) {
  for (Door& door : doors_) {
    if (&door == busy) continue;
    const auto since = std::chrono::steady_clock::now() - door.contact_followed;
    if (since >= std::chrono::milliseconds(kContactFollowMs) || door.device->DiChangesWaiting()) FollowContact(door);
  }
}

// The device reads its contact once a round, one change a read: what came
// during its exchange is taken now, not a round or several later.
void PortWorker::TakeWaitingChanges(Door& door) {
  for (int i = 0; i < kMaxChangesTaken && door.device->DiChangesWaiting(); ++i) FollowContact(door);
}

long PortWorker::ReadReply(const Door& busy, int timeout_ms, unsigned char* buf, unsigned char* errors,
                           std::size_t cap) {
  // A slice that times out counts as its whole length, whatever the line
  // did, so a line that returns at once cannot make this spin.
  for (int left = timeout_ms; left > 0 && !Stopping();) {
    // Between two slices the other doors' contacts; their rounds never touch
    // the wire, so the reply in hand waits in the port's buffer meanwhile.
    FollowOtherContacts(&busy);
    const int slice = std::min(left, kStopCheckMs);
    long n = 0;
    {
      HeartbeatScope call(heartbeat_, "Read");
      n = watched_->ReadChecked(buf, errors, cap, slice);
    }
    if (n != 0) return n;
    left -= slice;
  }
  return 0;
}

void PortWorker::DiscardLate() {
  if (watched_->Discard() > 0 && last_fed_ != nullptr) last_fed_->health->OnLateBytes();
}

ExchangeOutcome PortWorker::TakeReply(Door& door, int first_timeout_ms) {
  QelSPDevice* device = door.device;
  last_fed_ = &door;
  ExchangeOutcome outcome;
  unsigned char buf[512];
  unsigned char errors[sizeof buf];
  for (int timeout_ms = first_timeout_ms;; timeout_ms = timing_.reply_timeout_ms) {
    const long n = ReadReply(door, timeout_ms, buf, errors, sizeof buf);
    if (n == 0) {
      outcome.stopped = Stopping();
      outcome.timed_out = !outcome.stopped;
      break;
    }
    if (n < 0) {
      outcome.line_failed = true;
      if (!awaiting_open_) LogAs(LogPriority::kWarning, "port {}: the line is closed or broken", name_);
      awaiting_open_ = true;
      break;
    }
    // The bus's only guard: a garbled byte must not become a stored event
    // nor be acknowledged. Unacknowledged, the controller offers it again.
    const std::size_t failed =
        static_cast<std::size_t>(std::count_if(errors, errors + n, [](unsigned char e) { return e != 0; }));
    if (failed > 0) {
      outcome.parity_errors = failed;
      Log("port {}: device {}: {} byte(s) of the reply failed the parity check; the exchange ends unacknowledged",
          name_, device->DataId(), failed);
      break;
    }
    outcome.reply.insert(outcome.reply.end(), buf, buf + n);
    if (door.line->OnReply(buf, static_cast<std::size_t>(n))) outcome.unexpected = true;
    int more = 0;
    try {
      HeartbeatScope call(heartbeat_, "process");
      more = device->process(buf, static_cast<unsigned int>(n));
    } catch (const std::exception& e) {
      LogAs(LogPriority::kWarning, "port {}: device {}: process failed: {}", name_, device->DataId(), e.what());
      outcome.error = e.what();
      break;
    }
    if (more == 0) {
      outcome.ended = true;
      break;
    }
    if (Stopping()) {
      outcome.stopped = true;
      Log("port {}: device {}: stopping in the middle of an exchange; what it did not acknowledge stays in the "
          "controller",
          name_, device->DataId());
      break;
    }
  }
  return outcome;
}

void PortWorker::Count(Door& door, const ExchangeOutcome& outcome, bool poll) {
  // A broken line says nothing about the door.
  if (outcome.line_failed) return;
  ExchangeReport report;
  report.poll = poll;
  report.ended = outcome.ended;
  // Bytes that failed the parity check came from somewhere, garbled.
  report.any_byte = !outcome.reply.empty() || outcome.parity_errors > 0;
  report.unexpected = outcome.unexpected || outcome.parity_errors > 0;
  const std::string line = door.health->OnExchange(report, std::chrono::steady_clock::now(), LinkTime::Now());
  if (!line.empty()) Log("port {}: device {}: {}", name_, door.device->DataId(), line);
}

void PortWorker::LogFigures() {
  const auto now = std::chrono::steady_clock::now();
  for (Door& door : doors_) {
    const std::string line = door.health->FiguresLine(now);
    if (!line.empty()) Log("port {}: device {}: {}", name_, door.device->DataId(), line);
  }
}

IoctlOutcome PortWorker::RunIoctl(QelSPDevice* device, int code, const std::string& input,
                                  const DeviceRequest* report) {
  Door& door = DoorOf(device);
  IoctlOutcome outcome;
  DiscardLate();
  // Every reply rule reads from rx_buf_[0]; a request that does not empty
  // the accumulation itself would otherwise judge its acknowledgement behind
  // the leftovers of a poll that timed out.
  device->BeginExchange();
  const std::uint64_t before = watched_->Writes();
  std::int32_t out = 0;
  int written = 0;
  try {
    HeartbeatScope call(heartbeat_, "DeviceIoControl");
    outcome.result = device->DeviceIoControl(code, input.data(), static_cast<int>(input.size()), &out,
                                             static_cast<int>(sizeof out), written);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.written = written;
  outcome.out = out;
  outcome.sent = watched_->Writes() != before;
  if (outcome.error.empty()) door.health->OnControl(outcome.result);
  // The device returns before the controller answers; a request that sent
  // nothing has nothing to wait for.
  if (outcome.sent) {
    outcome.exchange = TakeReply(door, timing_.reply_timeout_ms);
    Count(door, outcome.exchange, /*poll=*/false);
    // Before anything else of the device's: what its report gives is the
    // outcome of this request only until the next one.
    if (report != nullptr) Report(door, *report, outcome);
    if (!Stopping() && !outcome.exchange.line_failed) TakeWaitingChanges(door);
  }
  return outcome;
}

void PortWorker::Report(Door& door, const DeviceRequest& report, IoctlOutcome& outcome) {
  std::int32_t out = 0;
  int written = 0;
  try {
    HeartbeatScope call(heartbeat_, "DeviceIoControl");
    door.device->DeviceIoControl(report.code, report.input.data(), static_cast<int>(report.input.size()), &out,
                                 static_cast<int>(sizeof out), written);
  } catch (const std::exception& e) {
    LogAs(LogPriority::kWarning, "port {}: device {}: the report after a request failed: {}", name_,
          door.device->DataId(), e.what());
    return;
  }
  if (written >= 4) outcome.reported = out;
}

}  // namespace qelhost
