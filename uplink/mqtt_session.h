#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "host/worker_thread.h"
#include "uplink/uplink_config.h"
#include "uplink/uplink_logger.h"

struct mosquitto;
struct mosquitto_message;

namespace uplink {

// A message on the subscribed topic, on the network thread.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// The uplink's connection to the broker: the libmosquitto client, set up
// with the protocol version, the wire window, the user name and password,
// TLS and the last will; the network thread that connects, reconnects with
// a back-off and drives the client; and the client's callbacks, which run on
// that thread. It keeps the presence topic: "online" once connected,
// "offline" at a clean stop and as the will. Which thread may call what:
// the table in uplink/uplink.h.
class MqttSession {
 public:
  // On the network thread, from the client's callbacks.
  struct Callbacks {
    // The broker acknowledged message `mid` (any but the session's own
    // "offline").
    std::function<void(int mid)> acknowledged;
    // A connection is up and "online" is handed to the client.
    std::function<void()> connected;
  };

  MqttSession(UplinkConfig config, UplinkLogger& logger, Callbacks callbacks);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Makes and sets up the client; `password` is used with a password file
  // only. Throws std::runtime_error when the client refuses a setting.
  void Open(const std::string& password);
  // Before Start: at every connection, subscribe (QoS 1) to `topic` and
  // hand each message on it to `handler` on the network thread. Without a
  // call nothing is subscribed.
  void Subscribe(std::string topic, MessageHandler handler);
  // Connects in the background, and again whenever a connection fails.
  void Start();
  // Says "offline" (waiting until `offline_until` at the latest for the
  // broker to take it), disconnects, ends the network thread and destroys
  // the client. Safe twice and without Open.
  void Stop(std::chrono::steady_clock::time_point offline_until);

  // Hands a QoS 1 message to the client, which sends it (and after a
  // reconnection sends it again) on the network thread. Any thread; false
  // when the client did not take it, or there is none (before Open, after
  // Stop). `mid`, when given, gets the message's id.
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
  bool connected() const { return connected_; }
  // True once after each new connection.
  bool TakeReconnected() { return reconnected_.exchange(false); }
  std::uint64_t connects() const { return connects_; }
  // Connections tried, taken or not.
  std::uint64_t attempts() const { return attempts_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  void NetworkLoop();
  // One connection, from its attempt to its end; returns how it ended, a
  // fault text or empty.
  std::string Connection();
  // A connection ended: Stop's wait for "offline" need not go on.
  void Disconnected();
  // A packet came from the broker.
  void Heard() { heard_ns_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // The first fault the client reported in this attempt: what ended it.
  void NoteCause(const std::string& text);
  std::string TakeCause();

  const UplinkConfig config_;
  UplinkLogger& logger_;
  const Callbacks callbacks_;
  const std::string presence_topic_;
  mosquitto* mosq_ = nullptr;  // made by Open, destroyed by Stop
  // Held shared by Publish, exclusive by Stop to destroy the client: a
  // Publish from any thread never finds it half gone.
  std::shared_mutex client_mutex_;
  std::string subscription_;  // set before Start; empty: none
  MessageHandler on_message_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> reconnected_{false};
  std::atomic<std::uint64_t> connects_{0};
  std::atomic<std::uint64_t> attempts_{0};
  // When a packet last came from the broker (steady clock, ns): the client
  // library gives a silent broker up only after twice the keep-alive.
  std::atomic<std::int64_t> heard_ns_{0};

  std::mutex cause_mutex_;
  std::string cause_;

  // Stop's wait for the broker to take "offline".
  std::mutex offline_mutex_;
  std::condition_variable offline_changed_;
  int offline_mid_ = -1;
  bool offline_acked_ = false;

  WorkerThread network_;
};

}  // namespace uplink
