#include "host/pcap_capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/private_file.h"

namespace {

// pcap's file header and per-packet record header.
constexpr std::uint64_t kFileHeader = 24;
constexpr std::uint64_t kRecordHeader = 16;
constexpr int kSnapLength = 65535;

// The record header as the file format defines it: four unsigned 32-bit
// fields in the writer's byte order (the file header's magic tells readers
// which). Written here rather than through libpcap's pcap_pkthdr, whose
// struct timeval is the C library's: a program built with 64-bit time on a
// 32-bit system would hand a libpcap built with 32-bit time a header it
// reads at the wrong offsets. Unsigned seconds last until 2106.
struct RecordHeader {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t captured_length;
  std::uint32_t original_length;
};
static_assert(sizeof(RecordHeader) == kRecordHeader, "a pcap record header is 16 bytes");

std::uint8_t ParityCode(const CaptureUnit& unit) {
  if (!unit.parity_known) return 0;
  return static_cast<std::uint8_t>(unit.parity + 1);
}

}  // namespace

namespace capture_format {

std::vector<unsigned char> Encode(const CaptureUnit& unit) {
  const std::size_t name_length = unit.port_name.size() > 255 ? 255 : unit.port_name.size();
  std::vector<unsigned char> packet;
  packet.reserve(kFixedHeader + name_length + unit.bytes.size());
  packet.push_back(kVersion);
  packet.push_back(static_cast<unsigned char>(unit.direction));
  packet.push_back(ParityCode(unit));
  packet.push_back(unit.parity_error ? kFlagParityError : 0);
  packet.push_back(static_cast<unsigned char>(unit.port_index >> 8));
  packet.push_back(static_cast<unsigned char>(unit.port_index & 0xFF));
  packet.push_back(static_cast<unsigned char>(name_length));
  packet.insert(packet.end(), unit.port_name.begin(), unit.port_name.begin() + static_cast<long>(name_length));
  packet.insert(packet.end(), unit.bytes.begin(), unit.bytes.end());
  return packet;
}

}  // namespace capture_format

PcapCapture::PcapCapture(Options options) : options_(std::move(options)) {
  if (options_.path.empty()) throw CaptureError("no capture file given");
  if (options_.files < 1) throw CaptureError("capture " + options_.path + ": keep at least one file");
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    OpenLocked();
  } catch (const CaptureError& e) {
    // Made but not writable (its file system full): the run goes on and the
    // capture resumes once it can.
    if (dumper_ == nullptr) throw;
    start_line_ = FailLocked(e.what());
  }
}

PcapCapture::~PcapCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void PcapCapture::OpenLocked() {
  pcap_ = pcap_open_dead(capture_format::kLinkType, kSnapLength);
  if (pcap_ == nullptr) throw CaptureError("capture " + options_.path + ": libpcap cannot make a handle");
  // Opened here, not by libpcap, so that the file is private whatever the
  // umask: a capture holds the card numbers that went over the line.
  FILE* file = nullptr;
  const int fd = OpenPrivateFile(options_.path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) {
    file = ::fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
  }
  if (file == nullptr) {
    const std::string why = std::strerror(errno);
    pcap_close(pcap_);
    pcap_ = nullptr;
    throw CaptureError("cannot write the capture file " + options_.path + ": " + why);
  }
  dumper_ = pcap_dump_fopen(pcap_, file);
  if (dumper_ == nullptr) {
    const std::string why = pcap_geterr(pcap_);
    std::fclose(file);
    pcap_close(pcap_);
    pcap_ = nullptr;
    throw CaptureError("cannot write the capture file " + options_.path + ": " + why);
  }
  size_ = kFileHeader;
  if (pcap_dump_flush(dumper_) != 0) {
    throw CaptureError("cannot write the capture file " + options_.path + ": " + std::strerror(errno));
  }
}

void PcapCapture::CloseLocked() {
  // The stream's buffer may hold what the file would not take; its close
  // fails the same way and is not news.
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  if (pcap_ != nullptr) pcap_close(pcap_);
  dumper_ = nullptr;
  pcap_ = nullptr;
}

void PcapCapture::RotateLocked() {
  CloseLocked();
  auto name = [&](int i) { return i == 0 ? options_.path : options_.path + "." + std::to_string(i); };
  const int last = options_.files - 1;
  if (last == 0) {
    std::remove(options_.path.c_str());
  } else {
    std::remove(name(last).c_str());
    for (int i = last - 1; i >= 0; --i) {
      if (std::rename(name(i).c_str(), name(i + 1).c_str()) != 0 && errno != ENOENT) {
        throw CaptureError("cannot rotate the capture file " + name(i) + ": " + std::strerror(errno));
      }
    }
  }
  OpenLocked();
}

std::string PcapCapture::FailLocked(const std::string& why) {
  CloseLocked();
  health_.last_error = why;
  retry_at_ = std::chrono::steady_clock::now() + options_.retry_interval;
  if (health_.failing) return std::string();
  health_.failing = true;
  ++health_.failures;
  return why + "; units are lost until it can be written again (tried every " +
         std::to_string(options_.retry_interval.count()) + " ms)";
}

std::string PcapCapture::Write(const CaptureUnit& unit) {
  const std::vector<unsigned char> packet = capture_format::Encode(unit);
  const std::uint64_t record = kRecordHeader + packet.size();
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_failing = health_.failing;
  if (was_failing && std::chrono::steady_clock::now() < retry_at_) {
    ++health_.lost_units;
    return std::string();
  }
  std::string line;
  try {
    // A fresh file after a failure: the failed one may end in half a
    // packet, which would spoil everything written after it.
    if (was_failing) {
      RotateLocked();
    } else if (size_ > kFileHeader && size_ + record > options_.max_bytes) {
      // A packet larger than a whole file still gets a file of its own.
      RotateLocked();
    }
    if (dumper_ == nullptr) OpenLocked();
    RecordHeader header;
    header.seconds = static_cast<std::uint32_t>(unit.time.tv_sec);
    header.microseconds = static_cast<std::uint32_t>(unit.time.tv_usec);
    header.captured_length = static_cast<std::uint32_t>(packet.size());
    header.original_length = header.captured_length;
    FILE* file = pcap_dump_file(dumper_);
    const bool written = std::fwrite(&header, sizeof header, 1, file) == 1 &&
                         std::fwrite(packet.data(), 1, packet.size(), file) == packet.size();
    if (!written || pcap_dump_flush(dumper_) != 0) {
      throw CaptureError("cannot write the capture file " + options_.path + ": " + std::strerror(errno));
    }
  } catch (const CaptureError& e) {
    ++health_.lost_units;
    return FailLocked(e.what());
  }
  size_ += record;
  if (was_failing) {
    health_.failing = false;
    line = "capture " + options_.path + ": written again (" + std::to_string(health_.lost_units) +
           " unit(s) lost since the start; the file before is " +
           (options_.files > 1 ? options_.path + ".1" : std::string("gone")) + ")";
  }
  return line;
}

PcapCapture::Health PcapCapture::health() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return health_;
}
