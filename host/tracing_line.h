#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/forwarding_line.h"

// Reports every byte sent (with its parity) and received, every pause and
// every discarded late byte to a sink, at the moment it happens, then passes
// the call on to the line underneath. The tool for a flaky bus: with a sink
// that stamps each line with the time, the log shows what went out, when, and
// what came back:
//
//   14:07:09.120 /dev/ttyUSB0 TX mark  05
//   14:07:09.120 /dev/ttyUSB0 PAUSE 150 ms
//   14:07:09.271 /dev/ttyUSB0 TX space 00
//   14:07:09.305 /dev/ttyUSB0 RX 02
class TracingLine : public ForwardingLine {
 public:
  using Sink = std::function<void(const std::string& line)>;

  TracingLine(std::shared_ptr<DuplexLine> inner, Sink sink);

  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override;
  void Pause(int ms) override;
  long Read(unsigned char* buf, std::size_t cap, int timeout_ms) override;
  // Bytes that failed the parity check are shown with a '!' before them and
  // counted at the end: "RX 26 !06 (1 parity error)".
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override;
  std::size_t Discard() override;

  // "05 00 FA"
  static std::string Hex(const unsigned char* data, std::size_t len);

 private:
  void Emit(const std::string& what);
  void EmitRead(long n, const unsigned char* buf, const unsigned char* errors, int timeout_ms);

  Sink sink_;
};
