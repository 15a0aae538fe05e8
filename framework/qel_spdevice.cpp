/*
 * Keeps a serial device's round state and passes its sends and port control to the attached
 * SerialLine. RefreshStatus opens a round with an empty buffer and the processing flag set, and
 * Reset clears both again. Without a line, sends return -1 and OpenPort returns false.
 */
#include "framework/qel_spdevice.h"

#include <cstring>

QelSPDevice::QelSPDevice() { std::memset(rx_buf_, 0, sizeof rx_buf_); }

QelSPDevice::~QelSPDevice() = default;

void QelSPDevice::Reset() {
  QelVDevice::Reset();
  BeginExchange();
  processing_ = false;
}

int QelSPDevice::Init(std::weak_ptr<QelController> controller, unsigned int id, const Json::Value& settings) {
  return QelVDevice::Init(std::move(controller), id, settings);
}

int QelSPDevice::RefreshStatus() {
  BeginExchange();
  processing_ = true;
  return 1;
}

int QelSPDevice::process(unsigned char* /*buf*/, unsigned int len) {
  received_bytes_ += len;
  return 1;
}

void QelSPDevice::BeginExchange() { rx_len_ = 0; }

bool QelSPDevice::IsProcessing() { return processing_; }

bool QelSPDevice::IsStalled() { return false; }

int QelSPDevice::SendData(const unsigned char* data, unsigned int len) {
  return SendParityData(data, len, PARITY_NONE);
}

int QelSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity) {
  std::shared_ptr<SerialLine> line = Line();
  if (!line) return -1;
  // The result is the full length or -1, never a partial count: an accepted 13-byte frame gives
  // 13.
  return line->Write(data, len, parity) ? static_cast<int>(len) : -1;
}

bool QelSPDevice::OpenPort() {
  std::shared_ptr<SerialLine> line = Line();
  return line && line->Open();
}

void QelSPDevice::ClosePort() {
  if (std::shared_ptr<SerialLine> line = Line()) line->Close();
}

std::uint64_t QelSPDevice::ReceivedBytes() const { return received_bytes_.load(); }
