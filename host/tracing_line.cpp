#include "host/tracing_line.h"

#include <cstdio>

TracingLine::TracingLine(std::shared_ptr<DuplexLine> inner, Sink sink)
    : inner_(std::move(inner)), sink_(std::move(sink)) {}

std::string TracingLine::Hex(const unsigned char* data, std::size_t len) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", data[i]);
    out += hex;
  }
  return out;
}

void TracingLine::Emit(const std::string& what) { sink_(inner_->Name() + ' ' + what); }

bool TracingLine::Open() { return inner_->Open(); }

void TracingLine::Close() { inner_->Close(); }

bool TracingLine::IsOpen() const { return inner_->IsOpen(); }

bool TracingLine::Write(const unsigned char* data, std::size_t len, EnumParity parity) {
  char label[16];
  std::snprintf(label, sizeof label, "TX %-5s ", ParityName(parity));
  Emit(label + Hex(data, len));
  bool ok = inner_->Write(data, len, parity);
  if (!ok) Emit("TX failed");
  return ok;
}

void TracingLine::Pause(int ms) {
  Emit("PAUSE " + std::to_string(ms) + " ms");
  inner_->Pause(ms);
}

long TracingLine::Read(unsigned char* buf, std::size_t cap, int timeout_ms) {
  long n = inner_->Read(buf, cap, timeout_ms);
  if (n > 0) {
    Emit("RX " + Hex(buf, static_cast<std::size_t>(n)));
  } else if (n == 0) {
    Emit("RX nothing for " + std::to_string(timeout_ms) + " ms");
  } else {
    Emit("RX failed: line closed or broken");
  }
  return n;
}

std::size_t TracingLine::Discard() {
  std::size_t n = inner_->Discard();
  if (n > 0) Emit("DISCARD " + std::to_string(n) + " late byte(s)");
  return n;
}

std::string TracingLine::Name() const { return inner_->Name(); }
