#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

// A user name and password for a broker that asks for them; empty: none.
struct MqttLogin {
  std::string username;
  std::string password;
};

// A subscriber that keeps every message it receives, in arrival order, on a
// persistent session (QoS 1), resubscribing at every connection.
class MqttRecorder {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::chrono::steady_clock::time_point at;  // when it arrived
  };
  // With `ca_file`, over TLS to "localhost", checking the broker against it.
  // Not `persistent`: a clean session, which the broker forgets (and stops
  // queueing for) when it goes.
  MqttRecorder(int port, std::string filter, std::string client_id = "recorder", const std::string& ca_file = "",
               bool persistent = true, const MqttLogin& login = {});
  ~MqttRecorder();
  MqttRecorder(const MqttRecorder&) = delete;
  MqttRecorder& operator=(const MqttRecorder&) = delete;

  std::vector<Message> Messages() const;
  // The "id" of every event message, in arrival order, per door (data_id).
  std::map<unsigned int, std::vector<std::int64_t>> EventIds() const;
  // The last message on `topic`; empty when none came.
  std::string Last(const std::string& topic) const;
  int subscriptions() const;
  // Waits until `condition` holds (checked at every message), up to `timeout_ms`.
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms) const;

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  int subscriptions_ = 0;
};

// What a central subscriber sees of a stream of event ids from one door:
// each stored id at least once, the first arrivals in id order.
struct DeliveryCount {
  std::int64_t missing = 0;       // stored, never received
  std::int64_t duplicates = 0;    // received more than once
  std::int64_t out_of_order = 0;  // first arrivals below an earlier first arrival
};
DeliveryCount CountDelivery(const std::vector<std::int64_t>& received, const std::vector<std::int64_t>& stored);
