#include "uplink/mqtt_session.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "uplink/uplink_messages.h"

namespace uplink {
namespace {

constexpr int kMaxReconnectDelayS = 30;
// How long a clean stop gives the broker to take "offline".
constexpr std::chrono::seconds kOfflineWait{2};
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

std::once_flag library_ready;

}  // namespace

MqttSession::MqttSession(UplinkConfig config, UplinkLogger& logger, Callbacks callbacks)
    : config_(std::move(config)),
      logger_(logger),
      callbacks_(std::move(callbacks)),
      presence_topic_(PresenceTopic(config_.topic_prefix, config_.site)) {}

MqttSession::~MqttSession() { Stop(); }

void MqttSession::Open(const std::string& password) {
  std::call_once(library_ready, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(config_.client_id.c_str(), /*clean_session=*/false, this);
  if (!mosq_) throw std::runtime_error("uplink: cannot make an MQTT client");
  auto check = [this](int rc, const char* what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    throw std::runtime_error(std::string("uplink: ") + what + ": " + mosquitto_strerror(rc));
  };
  check(mosquitto_threaded_set(mosq_, true), "threaded client");
  check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             config_.mqtt_version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
        "protocol version");
  check(mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(config_.max_inflight)), "inflight bound");
  check(mosquitto_will_set(mosq_, presence_topic_.c_str(), sizeof kOffline - 1, kOffline, 1, true), "last will");
  if (!config_.username.empty()) {
    check(mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                    config_.password_file.empty() ? nullptr : password.c_str()),
          "user name");
  }
  if (config_.tls.enabled) {
    const std::string& ca = config_.tls.ca_file;
    check(mosquitto_tls_set(mosq_, ca.empty() ? nullptr : ca.c_str(), ca.empty() ? "/etc/ssl/certs" : nullptr,
                            config_.tls.cert_file.empty() ? nullptr : config_.tls.cert_file.c_str(),
                            config_.tls.key_file.empty() ? nullptr : config_.tls.key_file.c_str(), nullptr),
          "TLS files");
    if (!config_.tls.verify) {
      check(mosquitto_tls_opts_set(mosq_, 0, nullptr, nullptr), "TLS options");
      check(mosquitto_tls_insecure_set(mosq_, true), "TLS options");
    }
  }
  mosquitto_connect_callback_set(mosq_, &MqttSession::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttSession::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttSession::OnPublish);
  mosquitto_log_callback_set(mosq_, &MqttSession::OnLog);
  std::lock_guard<std::mutex> lock(offline_mutex_);
  offline_mid_ = -1;
  offline_acked_ = false;
}

void MqttSession::Start() {
  if (mosq_) network_.Start([this] { NetworkLoop(); });
}

void MqttSession::Stop() {
  if (!mosq_) return;
  // A clean stop sends no will: say "offline" itself, and give the broker a
  // moment to take it.
  if (connected_) {
    int mid = -1;
    // Held from the publish on, so that its acknowledgement, which may come
    // on the network thread at once, finds offline_mid_ set.
    std::unique_lock<std::mutex> lock(offline_mutex_);
    if (Publish(presence_topic_, kOffline, /*retain=*/true, &mid)) {
      offline_mid_ = mid;
      offline_changed_.wait_for(lock, kOfflineWait, [this] { return offline_acked_ || !connected_; });
    }
  }
  mosquitto_disconnect(mosq_);
  network_.Stop();
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
  return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) ==
         MOSQ_ERR_SUCCESS;
}

void MqttSession::Disconnected() {
  // Under the lock, so that a Stop between testing connected_ and waiting
  // does not miss it.
  { std::lock_guard<std::mutex> lock(offline_mutex_); }
  offline_changed_.notify_all();
}

void MqttSession::OnConnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc != 0) {
    s->logger_.Fault(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  s->Publish(s->presence_topic_, kOnline, /*retain=*/true);
  // In this order: whoever sees the connection sees that it is new.
  s->reconnected_ = true;
  s->connected_ = true;
  ++s->connects_;
  s->logger_.Line("connected to " + s->config_.host + ":" + std::to_string(s->config_.port));
  if (s->callbacks_.connected) s->callbacks_.connected();
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  const bool was = s->connected_.exchange(false);
  if (was && rc != 0) s->logger_.Line("connection lost; events wait in the database until it is back");
  s->Disconnected();
}

void MqttSession::OnPublish(mosquitto*, void* self, int mid) {
  auto* s = static_cast<MqttSession*>(self);
  {
    std::lock_guard<std::mutex> lock(s->offline_mutex_);
    if (mid == s->offline_mid_) {
      s->offline_acked_ = true;
      s->offline_changed_.notify_all();
      return;
    }
  }
  if (s->callbacks_.acknowledged) s->callbacks_.acknowledged(mid);
}

void MqttSession::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_ERR && text) static_cast<MqttSession*>(self)->logger_.Fault(text);
}

void MqttSession::NetworkLoop() {
  int delay_s = config_.reconnect_delay_s;
  while (true) {
    const std::uint64_t connects_before = connects_;
    int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
    while (rc == MOSQ_ERR_SUCCESS && !network_.Stopping()) rc = mosquitto_loop(mosq_, 100, 1);
    const int loop_errno = errno;
    connected_ = false;
    Disconnected();
    if (network_.Stopping()) return;
    if (rc == MOSQ_ERR_ERRNO) {
      logger_.Fault(std::string("cannot reach the broker: ") + std::strerror(loop_errno));
    } else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_LOST && rc != MOSQ_ERR_NO_CONN) {
      logger_.Fault(std::string("connection ended: ") + mosquitto_strerror(rc));
    }
    // A connection that was taken starts the backoff afresh.
    if (connects_ != connects_before) delay_s = config_.reconnect_delay_s;
    if (!network_.WaitFor(std::chrono::seconds(delay_s))) return;
    delay_s = std::min(delay_s * 2, std::max(kMaxReconnectDelayS, config_.reconnect_delay_s));
  }
}

}  // namespace uplink
