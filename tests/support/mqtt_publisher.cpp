/*
 * Sends single messages to a broker and blocks until each is acknowledged or times out. The
 * mosquitto library runs its network loop on a thread of its own, whose callbacks record the
 * connection result and acknowledged message ids under a mutex and wake the waiting caller. Wait
 * for the connection before publishing.
 */
#include "tests/support/mqtt_publisher.h"

#include <mosquitto.h>

#include <chrono>
#include <stdexcept>

MqttPublisher::MqttPublisher(int port, const std::string& client_id, const std::string& ca_file,
                             const MqttLogin& login) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(client_id.c_str(), /*clean_session=*/true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttPublisher::OnConnect);
  mosquitto_publish_callback_set(mosq_, &MqttPublisher::OnPublish);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (!login.username.empty()) mosquitto_username_pw_set(mosq_, login.username.c_str(), login.password.c_str());
  if (!ca_file.empty()) mosquitto_tls_set(mosq_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  // Only sets the connection going; the loop thread completes it, and retries every second. The
  // TLS and login options must be set before this.
  mosquitto_connect_async(mosq_, ca_file.empty() ? "127.0.0.1" : "localhost", port, 5);
  mosquitto_loop_start(mosq_);
}

MqttPublisher::~MqttPublisher() {
  mosquitto_disconnect(mosq_);
  // Waits for the loop thread to end, which happens because of the disconnect before it.
  // Destroying the handle earlier would pull it from under the callbacks.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(p->mutex_);
  // A refused login arrives here with a nonzero rc, so WaitConnected keeps waiting until its
  // timeout.
  p->connected_ = rc == 0;
  p->changed_.notify_all();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(p->mutex_);
  p->acknowledged_.insert(mid);
  p->changed_.notify_all();
}

bool MqttPublisher::WaitConnected(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return connected_; });
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, int timeout_ms) {
  int mid = 0;
  // Under the lock: the acknowledgement may come before mosquitto_publish returns.
  std::unique_lock<std::mutex> lock(mutex_);
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
      MOSQ_ERR_SUCCESS) {
    return false;
  }
  // Erasing the id both tests for the acknowledgement and uses it up, so the set does not grow
  // with each confirmed message.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return acknowledged_.erase(mid) > 0; });
}
