#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host/worker_thread.h"
#include "uplink/ack_window.h"
#include "uplink/event_outbox.h"
#include "uplink/uplink_config.h"
#include "uplink/uplink_logger.h"

namespace uplink {

class MqttSession;

struct UplinkFigures {
  bool connected = false;
  std::int64_t acked_id = 0;  // every event up to it is acknowledged
  std::int64_t backlog = 0;   // events stored above acked_id
  std::map<unsigned int, std::int64_t> backlog_by_door;
  // How long the oldest event not yet acknowledged has waited since the
  // uplink first saw it stored; 0 with no backlog.
  double lag_s = 0;
  std::uint64_t published = 0;     // event messages handed to the client
  std::uint64_t acknowledged = 0;  // event messages the broker acknowledged
  std::uint64_t connects = 0;
  std::string last_error;  // the last connection or database fault; empty: none yet
};

// A door as its status topic shows it: "online", "stale" or "offline"
// from the runner's link health, and "open", "closed" or null from its
// last published block.
struct DoorState {
  unsigned int data_id = 0;
  std::string link;
  Json::Value door;
};
// Every door's state now; called on the outbox thread once a second.
using DoorStateSource = std::function<std::vector<DoorState>()>;

// The uplink's outbox thread: it reads the event table by id and hands each
// row to the session as an event message, in id order, within the wire
// window and the configured rate; it follows the broker's acknowledgements
// (by message id) to the acknowledged id and keeps that in the ack file; it
// publishes each door's status when it changes. Which thread may call
// what: the table in uplink/uplink.h.
class OutboxPump {
 public:
  OutboxPump(UplinkConfig config, std::string database, std::string ack_file, DoorStateSource doors,
             UplinkLogger& logger, MqttSession& session);
  ~OutboxPump();
  OutboxPump(const OutboxPump&) = delete;
  OutboxPump& operator=(const OutboxPump&) = delete;

  // Starts the outbox thread, resuming after `acked`.
  void Start(std::int64_t acked);
  // Ends the outbox thread and closes the outbox. The thread first
  // publishes nothing more and waits, until `drain_until` at the latest, for
  // the broker to acknowledge what is in flight (so that a restart sends
  // none of it again), then keeps the acknowledged id. Safe twice.
  void Stop(std::chrono::steady_clock::time_point drain_until = {});

  // Rows stored, or a new connection: look now rather than at the next poll.
  void Wake();
  // The network thread: the broker acknowledged message `mid`.
  void Acknowledged(int mid);

  std::int64_t acked_id() const { return acked_id_.load(); }
  // Every figure but the connection count and the last fault; "connected"
  // as the outbox thread last saw it, its acknowledgements taken.
  UplinkFigures Figures() const;

 private:
  void Loop();
  // The stop's wait for what is in flight.
  void Drain();
  // One round of the outbox thread; throws on a database fault.
  void Round(std::chrono::steady_clock::time_point now);
  void OpenOutbox();
  // Sends again from the database what the broker never acknowledged.
  void CheckProgress(std::chrono::steady_clock::time_point now, bool connected);
  void TakeAcks();
  void PublishRows(std::chrono::steady_clock::time_point now);
  void PublishDoorStatus(bool force);
  void RefreshFigures(std::chrono::steady_clock::time_point now);
  void KeepAckedId();

  const UplinkConfig config_;
  const std::string database_;
  const std::string ack_file_;
  const DoorStateSource doors_;
  UplinkLogger& logger_;
  MqttSession& session_;

  // Shared with the network thread, which queues acknowledgements.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> acks_;  // message ids acknowledged, not yet taken
  std::chrono::steady_clock::time_point drain_until_{};
  std::atomic<std::int64_t> acked_id_{0};

  // The outbox thread's own (and Start's, before it runs).
  std::unique_ptr<EventOutbox> outbox_;
  AckWindow window_;
  std::unordered_map<int, std::int64_t> mid_to_id_;
  bool more_rows_ = true;
  bool resending_ = false;
  std::int64_t progress_acked_ = -1;  // acknowledged id when progress_at_ was set
  std::chrono::steady_clock::time_point progress_at_{};
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_;
  std::map<unsigned int, StoredEvent> newest_;
  std::map<unsigned int, std::string> door_status_sent_;
  std::int64_t max_id_ = 0;
  std::deque<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> seen_;  // max id, when first seen
  std::int64_t ack_kept_ = -1;
  std::int64_t counted_acked_ = -1, counted_max_ = -1;
  std::chrono::steady_clock::time_point next_tick_{};

  // Written by the outbox thread, read by Figures.
  mutable std::mutex figures_mutex_;
  UplinkFigures figures_;

  // After mutex_ and wake_, which it shares: one wait sees a stop, a Wake
  // and a batch of acknowledgements.
  WorkerThread thread_{mutex_, wake_};
};

}  // namespace uplink
