#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/mqtt_recorder.h"

struct mosquitto;

// A plain publisher, for payloads no well-behaved client would send (not
// JSON, over a size limit, a signature over other bytes) and for timing the
// broker alone. Over TLS to "localhost" with `ca_file`, else to 127.0.0.1.
class MqttPublisher {
 public:
  MqttPublisher(int port, const std::string& client_id, const std::string& ca_file = "", const MqttLogin& login = {});
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Waits until the broker has taken the connection.
  bool WaitConnected(int timeout_ms);
  // One QoS 1 message, not retained; waits for the broker's acknowledgement.
  bool Publish(const std::string& topic, const std::string& payload, int timeout_ms = 10000);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);

  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::set<int> acknowledged_;
};
