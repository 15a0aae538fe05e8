/*
 * Wraps another line and describes its traffic to a sink as text. Writes and pauses are reported
 * before they are passed on, so a stamped log shows when they began; reads and discards are
 * reported afterwards, because the text depends on their result. Both read methods share EmitRead,
 * and all text reaches the sink through Emit, which puts the inner line's name in front.
 */
#include "host/tracing_line.h"

#include <cstdio>

TracingLine::TracingLine(std::shared_ptr<DuplexLine> inner, Sink sink)
    : ForwardingLine(std::move(inner)), sink_(std::move(sink)) {}

std::string TracingLine::Hex(const unsigned char* data, std::size_t len) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < len; ++i) {
    // A space, two digits and the terminator exactly fill the four chars.
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", data[i]);
    out += hex;
  }
  return out;
}

void TracingLine::Emit(const std::string& what) { sink_(inner()->Name() + ' ' + what); }

bool TracingLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  char label[16];
  std::snprintf(label, sizeof label, "TX %-5s ", ParityName(parity));
  Emit(label + Hex(data, len));
  bool ok = inner()->Write(data, len, parity);
  // The bytes were already reported as sent, so a failure needs a second line.
  if (!ok) Emit("TX failed");
  return ok;
}

void TracingLine::Pause(int ms) {
  Emit("PAUSE " + std::to_string(ms) + " ms");
  inner()->Pause(ms);
}

long TracingLine::Read(unsigned char* buf, std::size_t cap, int timeout_ms) {
  long n = inner()->Read(buf, cap, timeout_ms);
  EmitRead(n, buf, nullptr, timeout_ms);
  return n;
}

long TracingLine::ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) {
  long n = inner()->ReadChecked(buf, errors, cap, timeout_ms);
  EmitRead(n, buf, errors, timeout_ms);
  return n;
}

void TracingLine::EmitRead(long n, const unsigned char* buf, const unsigned char* errors, int timeout_ms) {
  std::size_t failed = 0;
  // Read passes null `errors`, so its count stays 0 and its bytes take the plain branch below.
  for (long i = 0; errors != nullptr && i < n; ++i) failed += errors[i] != 0;
  if (n > 0 && failed > 0) {
    std::string text = "RX";
    char hex[5];
    for (long i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, errors[i] ? " !%02X" : " %02X", buf[i]);
      text += hex;
    }
    Emit(text + " (" + std::to_string(failed) + (failed == 1 ? " parity error)" : " parity errors)"));
  } else if (n > 0) {
    Emit("RX " + Hex(buf, static_cast<std::size_t>(n)));
  } else if (n == 0) {
    Emit("RX nothing for " + std::to_string(timeout_ms) + " ms");
  } else {
    Emit("RX failed: line closed or broken");
  }
}

std::size_t TracingLine::Discard() {
  std::size_t n = inner()->Discard();
  if (n > 0) Emit("DISCARD " + std::to_string(n) + " late byte(s)");
  return n;
}
