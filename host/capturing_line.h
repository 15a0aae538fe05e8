#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/forwarding_line.h"
#include "host/pcap_capture.h"

// Keeps every byte that passes in both directions in a pcap capture, then
// passes each call on to the line underneath. Bytes are gathered into
// units: a unit ends at a pause, at a change of direction or of parity, at
// a read that times out, at a discard and at close, so a request's parts,
// an acknowledgement and a reply (however many reads it took) each become
// one packet, stamped with the time of its first byte.
class CapturingLine : public ForwardingLine {
 public:
  // Called when the capture stops taking writes and when it takes them
  // again (see PcapCapture); the line goes on either way. May be empty.
  using ErrorSink = std::function<void(const std::string& what)>;

  CapturingLine(std::shared_ptr<DuplexLine> inner, std::shared_ptr<PcapCapture> capture, std::uint16_t port_index,
                ErrorSink on_error = nullptr);
  ~CapturingLine() override;

  void Close() override;
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override;
  void Pause(int ms) override;
  long Read(unsigned char* buf, std::size_t cap, int timeout_ms) override;
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override;
  std::size_t Discard() override;

  // Writes the unit gathered so far.
  void Flush();

 private:
  void AddLocked(CaptureUnit::Direction direction, bool parity_known, EnumParity parity, const unsigned char* data,
                 std::size_t len, bool parity_error);
  void FlushLocked();

  std::shared_ptr<PcapCapture> capture_;
  const std::uint16_t port_index_;
  const std::string name_;
  ErrorSink on_error_;
  std::mutex mutex_;
  CaptureUnit unit_;  // bytes empty: none gathered
};
