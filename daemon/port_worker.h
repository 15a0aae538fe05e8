#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/heartbeat.h"
#include "framework/qel_spdevice.h"
#include "host/tty_line.h"

namespace qelhost {

struct PortTiming {
  int poll_interval_ms = 1000;
  int reply_timeout_ms = 1000;
};

// How one exchange went.
struct ExchangeOutcome {
  bool held_back = false;            // RefreshStatus sent nothing
  bool ended = false;                // process returned 0: the reply was complete
  bool timed_out = false;            // no byte for reply_timeout_ms
  bool line_failed = false;          // the line is closed or broken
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
};

// The thread of one serial port. The bus is half duplex, so everything that
// touches it runs here, one exchange at a time: the devices' rounds in turn,
// once per poll interval, and control requests between two exchanges.
//
// A round is RefreshStatus and, when it sent a poll, every received chunk
// handed to process at once, until process says the exchange is over or no
// byte comes for reply_timeout_ms. Nothing waits after a complete reply.
class PortWorker {
 public:
  PortWorker(std::shared_ptr<DuplexLine> line, PortTiming timing);
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // The line the devices of this port send through (attach it with
  // AttachLine); it lets the worker see whether a request sent anything.
  std::shared_ptr<DuplexLine> DeviceLine() const;
  const std::string& Name() const { return name_; }

  // Before Start; the worker does not own the device.
  void AddDevice(QelSPDevice* device);
  // Before Start, for a port whose device is not there yet (an adapter not
  // plugged in): the thread tries to open it once per cycle.
  void MarkBroken() { broken_ = true; }
  // False while the port waits to be opened again.
  bool LineUp() const { return !broken_; }
  // Stamped around every device and line call of the port thread.
  const Heartbeat& heartbeat() const { return heartbeat_; }
  void Start();
  // Lets the current exchange end, then stops the thread. Requests still
  // queued are answered with an error.
  void Stop();

  // Runs DeviceIoControl for `device` on the port thread between two
  // exchanges, then feeds the reply to process like a round's. Throws
  // std::runtime_error when the port stops first or `wait` passes.
  IoctlOutcome Ioctl(QelSPDevice* device, int code, const std::string& input, std::chrono::milliseconds wait);

  // One round or one reply feed, on the calling thread; the port thread uses
  // these, and tests drive them directly without Start.
  ExchangeOutcome Round(QelSPDevice* device);
  ExchangeOutcome Feed(QelSPDevice* device);
  IoctlOutcome RunIoctl(QelSPDevice* device, int code, const std::string& input);

 private:
  class WatchedLine;

  void Loop();
  bool Stopping();
  void RunJobs();
  void CheckLine();

  std::shared_ptr<DuplexLine> line_;
  std::shared_ptr<WatchedLine> watched_;
  const std::string name_;
  const PortTiming timing_;
  std::vector<QelSPDevice*> devices_;

  std::mutex mutex_;
  std::condition_variable wake_;
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;  // answers the client when the job will never run
  };
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<bool> broken_{false};  // written by the port thread only
  Heartbeat heartbeat_;
};

}  // namespace qelhost
