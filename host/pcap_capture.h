#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/enum_parity.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

// Thrown when a capture file cannot be opened or written.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One contiguous piece of traffic on a port: bytes sent with one parity
// without a pause, or bytes received in one go.
struct CaptureUnit {
  enum class Direction : std::uint8_t { kTx = 0, kRx = 1 };
  Direction direction = Direction::kTx;
  bool parity_known = false;  // received bytes: only their errors are known
  EnumParity parity = PARITY_NONE;
  bool parity_error = false;  // a byte of the unit failed the parity check
  std::uint16_t port_index = 0;
  std::string port_name;
  struct timeval time = {0, 0};  // when the first byte went out or came in
  std::vector<unsigned char> bytes;
};

// The capture file format: classic pcap, link type DLT_USER0 (147), one
// packet per CaptureUnit, each beginning with this pseudo-header (what
// tools/wireshark/doortavo.lua reads):
//
//   offset  size  field
//   0       1     version, 1
//   1       1     direction: 0 sent by the host (TX), 1 received (RX)
//   2       1     parity: 0 unknown, 1 none, 2 odd, 3 even, 4 mark, 5 space
//   3       1     flags: bit 0 set when a byte of the unit failed the
//                 receiver's parity check; the other bits are 0
//   4       2     port index, big-endian (the port's place in the
//                 configuration, counted from 0)
//   6       1     N, the length of the port name
//   7       N     the port name (the device path), not terminated
//   7+N     ...   the bytes of the unit, as they were on the line
namespace capture_format {
constexpr int kLinkType = 147;  // DLT_USER0
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kFlagParityError = 0x01;
constexpr std::size_t kFixedHeader = 7;
// The packet a unit becomes: pseudo-header and bytes.
std::vector<unsigned char> Encode(const CaptureUnit& unit);
}  // namespace capture_format

// Writes units to a pcap file through libpcap, flushed after every packet
// so a capture can be read while the runner goes on, and rotated by size so
// it can stay on for days: FILE, FILE.1 (the newest full one) ... up to
// `files` files in all; the oldest is removed. Thread-safe: several ports
// may share one capture.
//
// A file that stops taking writes (a full file system, an I/O error) does
// not stop the capture for good: the units meanwhile are lost and counted,
// and at most every retry interval the capture starts a fresh file (the
// failed one kept as FILE.1, as at a rotation). Write says when that state
// changes, so each failure is logged once with its cause and each resumption
// once.
class PcapCapture {
 public:
  struct Options {
    std::string path;
    std::uint64_t max_bytes = 16u << 20;  // per file
    int files = 5;                        // kept, the current one included
    std::chrono::milliseconds retry_interval{5000};
  };

  struct Health {
    bool failing = false;          // units are being lost now
    std::uint64_t failures = 0;    // times the file stopped taking writes
    std::uint64_t lost_units = 0;  // units not written since the start
    std::string last_error;        // the cause of the latest failure
  };

  // Throws CaptureError when the file cannot be made at all; one made
  // whose first write already fails starts failing (see health()).
  explicit PcapCapture(Options options);
  ~PcapCapture();
  PcapCapture(const PcapCapture&) = delete;
  PcapCapture& operator=(const PcapCapture&) = delete;

  // Returns the line to log when this write changed the capture's state
  // (it failed, or it works again), else empty.
  std::string Write(const CaptureUnit& unit);

  const std::string& path() const { return options_.path; }
  Health health() const;
  // The line to log for a capture whose file failed already as it was
  // made, else empty.
  const std::string& start_line() const { return start_line_; }

 private:
  void OpenLocked();  // throws CaptureError
  void CloseLocked();
  void RotateLocked();  // throws CaptureError
  std::string FailLocked(const std::string& why);

  const Options options_;
  mutable std::mutex mutex_;
  Health health_;
  std::string start_line_;
  std::chrono::steady_clock::time_point retry_at_{};
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::uint64_t size_ = 0;  // bytes in the current file
};
