#pragma once

#include <atomic>
#include <cstdint>

#include "framework/enum_parity.h"
#include "framework/qel_vdevice.h"

// A device on a serial line. The host hands it received chunks through
// `process`; the device sends through SendParityData / SendDelayData.
class QelSPDevice : public QelVDevice {
 public:
  static constexpr unsigned int kRxBufferSize = 4096;

  QelSPDevice();
  ~QelSPDevice() override;

  // Records the completed round's time in last_round_time_ and empties the
  // receive accumulation: a finished exchange leaves nothing behind.
  void Reset() override;
  int Init(std::weak_ptr<QelController> controller, unsigned int id, const Json::Value& settings) override;

  // Base bookkeeping for a round: empties the receive accumulation so every
  // exchange starts reading at rx_buf_[0]. Returns 1.
  virtual int RefreshStatus();
  // Base bookkeeping of received data (counts it); does not accumulate.
  virtual int process(unsigned char* buf, unsigned int len);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int len);
  virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  // Empties the receive accumulation. Every reply rule of a device reads its
  // unit from rx_buf_[0], and a device only ever appends, so whatever starts
  // an exchange (the round, a control request on the port thread) calls this
  // first: leftovers of an exchange that timed out or overflowed would
  // otherwise be read as the start of the next reply. Not virtual: it adds
  // no slot, and a device has nothing to add to it.
  void BeginExchange();

  std::uint64_t ReceivedBytes() const;

  std::int32_t ctrl_pending_ = 0;
  unsigned char rx_buf_[kRxBufferSize];
  std::uint32_t rx_len_ = 0;
  // Line speed; each device sets its own before the port is opened.
  std::int32_t baud_rate_ = 0;

 protected:
  // Read by the host's supervision from other threads than the one that
  // drives the device.
  std::atomic<std::uint64_t> received_bytes_{0};
  std::atomic<bool> processing_{false};
};
