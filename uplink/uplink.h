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
#include <thread>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "uplink/ack_window.h"
#include "uplink/event_outbox.h"
#include "uplink/uplink_config.h"

struct mosquitto;

namespace uplink {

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
using DoorStates = std::function<std::vector<DoorState>()>;
using UplinkLog = std::function<void(const std::string& line)>;

// Sends every stored event to an MQTT broker, at least once: the event
// table is the outbox (read by id on a connection of its own), the id up to
// which the broker has acknowledged everything is kept in `ack_file`, and a
// restart resumes after it. Events are published with QoS 1 on a persistent
// session; the backlog goes out in id order at the configured rate, then
// each new event as it is stored. It publishes only: nothing it receives
// acts on the doors.
class Uplink {
 public:
  Uplink(UplinkConfig config, std::string database, std::string ack_file, DoorStates doors, UplinkLog log);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // Reads the password and the acknowledged id, then connects in the
  // background (an unreachable broker is retried, never a reason to stop).
  // Throws std::runtime_error for a password file or an ack file that
  // cannot be used.
  void Start();
  // Publishes the unit's "offline", disconnects and keeps the acknowledged
  // id. Safe to call twice.
  void Stop();

  // Rows stored: look now rather than at the next poll.
  void Wake();
  UplinkFigures Figures() const;
  // Every row with an id above this one may not have reached the broker;
  // retention must keep them.
  std::int64_t AckedId() const { return acked_id_.load(); }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  void NetworkLoop();
  void OutboxLoop();
  // One round of the outbox thread; throws on a database fault.
  void Round(std::chrono::steady_clock::time_point now);
  void TakeAcks();
  void Pump(std::chrono::steady_clock::time_point now);
  void PublishDoorStatus(bool force);
  void RefreshFigures(std::chrono::steady_clock::time_point now);
  void KeepAckedId();
  void Error(const std::string& text);

  UplinkConfig config_;
  std::string database_;
  std::string ack_file_;
  DoorStates doors_;
  UplinkLog log_;
  mosquitto* mosq_ = nullptr;
  std::string unit_topic_;

  // Shared with the client's callbacks and Wake/Stop.
  std::mutex mutex_;
  std::condition_variable wake_cv_;
  bool stop_ = false;
  bool stop_network_ = false;
  bool woken_ = false;
  std::vector<int> acks_;  // message ids acknowledged, not yet taken
  std::atomic<bool> connected_{false};
  std::atomic<bool> reconnected_{false};
  std::atomic<std::int64_t> acked_id_{0};
  int offline_mid_ = -1;
  bool offline_acked_ = false;

  // The outbox thread's own.
  std::unique_ptr<EventOutbox> outbox_;
  AckWindow window_;
  std::unordered_map<int, std::int64_t> mid_to_id_;
  bool more_rows_ = true;
  bool resending_ = false;
  std::int64_t progress_acked_ = -1;  // acknowledged id when progress_at_ was set
  std::chrono::steady_clock::time_point progress_at_{};
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_;
  std::map<unsigned int, EventRow> newest_;
  std::map<unsigned int, std::string> door_status_sent_;
  std::int64_t max_id_ = 0;
  std::deque<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> seen_;  // max id, when first seen
  std::int64_t ack_kept_ = -1;
  std::int64_t counted_acked_ = -1, counted_max_ = -1;
  std::chrono::steady_clock::time_point next_tick_{};

  mutable std::mutex figures_mutex_;
  UplinkFigures figures_;
  std::string logged_error_;

  std::thread network_;
  std::thread outbox_thread_;
  bool started_ = false;
};

}  // namespace uplink
