#include "daemon/port_worker.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "daemon/log.h"
#include "host/forwarding_line.h"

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

void PortWorker::AddDevice(QelSPDevice* device) { devices_.push_back(device); }

void PortWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void PortWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Each client still waiting gets its answer at once.
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(jobs_);
  }
  for (Job& job : dropped) job.drop();
}

bool PortWorker::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void PortWorker::RunJobs() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty() || stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.run();
  }
}

void PortWorker::CheckLine() {
  if (!broken_) return;
  // A vanished adapter or simulator: try again once per cycle.
  line_->Close();
  try {
    HeartbeatScope call(heartbeat_, "Open");
    if (line_->Open()) {
      broken_ = false;
      Log("port {}: open again", name_);
    }
  } catch (const std::exception&) {
  }
}

void PortWorker::Loop() {
  using Clock = std::chrono::steady_clock;
  while (!Stopping()) {
    const Clock::time_point next = Clock::now() + std::chrono::milliseconds(timing_.poll_interval_ms);
    CheckLine();
    for (QelSPDevice* device : devices_) {
      RunJobs();
      if (Stopping()) return;
      Round(device);
    }
    RunJobs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && Clock::now() < next) {
      if (!jobs_.empty()) {
        lock.unlock();
        RunJobs();
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, next);
    }
  }
}

ExchangeOutcome PortWorker::Round(QelSPDevice* device) {
  watched_->Discard();
  int sent = 0;
  try {
    HeartbeatScope call(heartbeat_, "RefreshStatus");
    sent = device->RefreshStatus();
  } catch (const std::exception& e) {
    LogAs(LogPriority::kWarning, "port {}: device {}: RefreshStatus failed: {}", name_, device->DataId(), e.what());
    ExchangeOutcome outcome;
    outcome.error = e.what();
    return outcome;
  }
  if (sent != 1) {
    ExchangeOutcome outcome;
    outcome.held_back = true;
    return outcome;
  }
  return Feed(device);
}

ExchangeOutcome PortWorker::Feed(QelSPDevice* device) {
  ExchangeOutcome outcome;
  unsigned char buf[512];
  unsigned char errors[sizeof buf];
  for (;;) {
    long n = 0;
    {
      HeartbeatScope call(heartbeat_, "Read");
      n = watched_->ReadChecked(buf, errors, sizeof buf, timing_.reply_timeout_ms);
    }
    if (n == 0) {
      outcome.timed_out = true;
      break;
    }
    if (n < 0) {
      outcome.line_failed = true;
      if (!broken_) LogAs(LogPriority::kWarning, "port {}: the line is closed or broken", name_);
      broken_ = true;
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
  }
  return outcome;
}

IoctlOutcome PortWorker::RunIoctl(QelSPDevice* device, int code, const std::string& input) {
  IoctlOutcome outcome;
  watched_->Discard();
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
  // The device returns before the controller answers; a request that sent
  // nothing has nothing to wait for.
  if (outcome.sent) outcome.exchange = Feed(device);
  return outcome;
}

IoctlOutcome PortWorker::Ioctl(QelSPDevice* device, int code, const std::string& input,
                               std::chrono::milliseconds wait) {
  // A request given up by its client must not run later: a door opening
  // that arrives a minute late is worse than none.
  struct Ticket {
    std::mutex mutex;
    bool started = false;
    bool cancelled = false;
    std::promise<IoctlOutcome> promise;
  };
  auto ticket = std::make_shared<Ticket>();
  std::future<IoctlOutcome> future = ticket->promise.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) throw std::runtime_error("port " + name_ + " is stopping");
    Job job;
    job.run = [this, ticket, device, code, input] {
      {
        std::lock_guard<std::mutex> lock(ticket->mutex);
        if (ticket->cancelled) return;
        ticket->started = true;
      }
      ticket->promise.set_value(RunIoctl(device, code, input));
    };
    job.drop = [ticket] {
      std::lock_guard<std::mutex> lock(ticket->mutex);
      if (ticket->started || ticket->cancelled) return;
      ticket->cancelled = true;
      // A value, not an exception: the client raises its own error, so no
      // exception object is shared between threads.
      IoctlOutcome dropped;
      dropped.dropped = true;
      ticket->promise.set_value(dropped);
    };
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  if (future.wait_for(wait) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(ticket->mutex);
    if (!ticket->started) {
      ticket->cancelled = true;
      throw std::runtime_error("port " + name_ + " did not get to the request in time; it was not sent");
    }
  }
  // Started (it ends within its reply timeout) or dropped by Stop.
  IoctlOutcome outcome = future.get();
  if (outcome.dropped) throw std::runtime_error("port " + name_ + " stopped before the request ran; it was not sent");
  return outcome;
}

}  // namespace qelhost
