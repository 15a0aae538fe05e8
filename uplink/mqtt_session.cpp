#include "uplink/mqtt_session.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "uplink/uplink_messages.h"

namespace uplink {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxReconnectDelayS = 30;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

std::once_flag library_ready;

}  // namespace

MqttSession::MqttSession(UplinkConfig config, UplinkLogger& logger, Callbacks callbacks)
    : config_(std::move(config)),
      logger_(logger),
      callbacks_(std::move(callbacks)),
      presence_topic_(PresenceTopic(config_.topic_prefix, config_.site)) {}

MqttSession::~MqttSession() { Stop(Clock::now()); }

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
    // The client says only "Invalid function arguments provided." of a file
    // it cannot open.
    const std::vector<std::string> unreadable = TlsFileProblems(config_.tls);
    if (!unreadable.empty()) {
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      throw std::runtime_error(unreadable.front());
    }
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
  mosquitto_message_callback_set(mosq_, &MqttSession::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttSession::OnLog);
  std::lock_guard<std::mutex> lock(offline_mutex_);
  offline_mid_ = -1;
  offline_acked_ = false;
}

void MqttSession::Subscribe(std::string topic, MessageHandler handler) {
  subscription_ = std::move(topic);
  on_message_ = std::move(handler);
}

void MqttSession::Start() {
  if (mosq_) network_.Start([this] { NetworkLoop(); });
}

void MqttSession::Stop(Clock::time_point offline_until) {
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
      offline_changed_.wait_until(lock, offline_until, [this] { return offline_acked_ || !connected_; });
    }
  }
  mosquitto_disconnect(mosq_);
  network_.Stop();
  std::unique_lock<std::shared_mutex> lock(client_mutex_);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
  std::shared_lock<std::shared_mutex> lock(client_mutex_);
  return mosq_ != nullptr && mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                               payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
}

void MqttSession::NoteCause(const std::string& text) {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  if (cause_.empty()) cause_ = text;
}

std::string MqttSession::TakeCause() {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  std::string cause;
  cause.swap(cause_);
  return cause;
}

void MqttSession::Disconnected() {
  // Under the lock, so that a Stop between testing connected_ and waiting
  // does not miss it.
  { std::lock_guard<std::mutex> lock(offline_mutex_); }
  offline_changed_.notify_all();
}

void MqttSession::OnConnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  s->Heard();
  if (rc != 0) {
    // With MQTT 5 the code is a reason code, not a 3.1.1 return code.
    s->NoteCause(std::string("the broker refused the connection: ") +
                 (s->config_.mqtt_version == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
    return;
  }
  s->Publish(s->presence_topic_, kOnline, /*retain=*/true);
  if (!s->subscription_.empty()) mosquitto_subscribe(s->mosq_, nullptr, s->subscription_.c_str(), 1);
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
  s->Heard();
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

void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<MqttSession*>(self);
  s->Heard();
  if (!s->on_message_ || !message->topic) return;
  s->on_message_(message->topic, std::string(static_cast<const char*>(message->payload),
                                             static_cast<std::size_t>(std::max(0, message->payloadlen))));
}

void MqttSession::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (!text) return;
  auto* s = static_cast<MqttSession*>(self);
  // The library names every packet it reads ("Client x received PINGRESP"),
  // the only sign of a keep-alive answer it gives.
  if (level == MOSQ_LOG_DEBUG && std::strncmp(text, "Client ", 7) == 0 && std::strstr(text, " received ")) s->Heard();
  // An error (OpenSSL's "certificate verify failed") is what the attempt's
  // end will be put down to: one line for the fault, not one for it and one
  // for the client's summary of it.
  if (level == MOSQ_LOG_ERR) s->NoteCause(text);
}

std::string MqttSession::Connection() {
  ++attempts_;
  TakeCause();
  Heard();
  // The client library pings a keep-alive after the broker's silence and
  // gives up one more keep-alive later, up to twice it after the last
  // packet; a healthy broker answers within one.
  const auto silence = std::chrono::milliseconds(config_.keepalive_s * 1500);
  int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
  bool silent = false;
  while (rc == MOSQ_ERR_SUCCESS && !network_.Stopping()) {
    rc = mosquitto_loop(mosq_, 100, 1);
    if (rc == MOSQ_ERR_SUCCESS && Clock::now().time_since_epoch() - Clock::duration(heard_ns_.load()) > silence) {
      silent = true;
      break;
    }
  }
  const int loop_errno = errno;
  const std::string cause = TakeCause();
  if (silent) {
    return "no packet from the broker for " + std::to_string(config_.keepalive_s * 3 / 2) +
           (config_.keepalive_s % 2 != 0 ? ".5" : "") + " s (1.5 times the keep-alive); connecting again";
  }
  if (!cause.empty()) return cause;
  if (rc == MOSQ_ERR_ERRNO) return std::string("cannot reach the broker: ") + std::strerror(loop_errno);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_LOST && rc != MOSQ_ERR_NO_CONN) {
    return std::string("connection ended: ") + mosquitto_strerror(rc);
  }
  return "";
}

void MqttSession::NetworkLoop() {
  int delay_s = config_.reconnect_delay_s;
  while (true) {
    const std::uint64_t connects_before = connects_;
    const std::string fault = Connection();
    connected_ = false;
    Disconnected();
    if (network_.Stopping()) return;
    if (!fault.empty()) logger_.Fault(fault);
    // A connection that was taken starts the backoff afresh.
    if (connects_ != connects_before) delay_s = config_.reconnect_delay_s;
    if (!network_.WaitFor(std::chrono::seconds(delay_s))) return;
    delay_s = std::min(delay_s * 2, std::max(kMaxReconnectDelayS, config_.reconnect_delay_s));
  }
}

}  // namespace uplink
