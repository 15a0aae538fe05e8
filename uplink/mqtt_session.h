#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/worker_thread.h"
#include "uplink/uplink_config.h"
#include "uplink/uplink_logger.h"

struct mosquitto;

namespace uplink {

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
  // Connects in the background, and again whenever a connection fails.
  void Start();
  // Says "offline" (waiting up to 2 s for the broker to take it),
  // disconnects, ends the network thread and destroys the client. Safe
  // twice and without Open.
  void Stop();

  // Hands a QoS 1 message to the client, which sends it (and after a
  // reconnection sends it again) on the network thread. False when the
  // client did not take it. `mid`, when given, gets the message's id.
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
  bool connected() const { return connected_; }
  // True once after each new connection.
  bool TakeReconnected() { return reconnected_.exchange(false); }
  std::uint64_t connects() const { return connects_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  void NetworkLoop();
  // A connection ended: Stop's wait for "offline" need not go on.
  void Disconnected();

  const UplinkConfig config_;
  UplinkLogger& logger_;
  const Callbacks callbacks_;
  const std::string presence_topic_;
  mosquitto* mosq_ = nullptr;  // made by Open, destroyed by Stop

  std::atomic<bool> connected_{false};
  std::atomic<bool> reconnected_{false};
  std::atomic<std::uint64_t> connects_{0};

  // Stop's wait for the broker to take "offline".
  std::mutex offline_mutex_;
  std::condition_variable offline_changed_;
  int offline_mid_ = -1;
  bool offline_acked_ = false;

  WorkerThread network_;
};

}  // namespace uplink
