#include "uplink/uplink.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "uplink/ack_file.h"
#include "uplink/uplink_messages.h"

namespace uplink {
namespace {

using Clock = std::chrono::steady_clock;

// New rows are noticed by SQLite's data version, looked at this often: a
// stored event is on its way within this time, at a cost an idle unit does
// not feel.
constexpr std::chrono::milliseconds kPoll{100};
// Door status, the backlog figures and the acknowledged id's file follow
// at most this often; a crash so resends at most this much of the stream...
constexpr std::chrono::milliseconds kTick{1000};
constexpr int kBatch = 500;
// Handed to the client beyond what it may have in flight on the wire, so
// that each acknowledgement lets the next message go at once from the
// client's own thread, without waiting for this one to read the table...
constexpr int kQueuedAhead = 1000;
// ... which refills it in batches of at least this many, not row by row.
constexpr int kRefill = 200;
// ... or once this many more events are acknowledged, whichever comes first.
constexpr std::int64_t kAckFileEvery = 1000;
constexpr int kMaxReconnectDelayS = 30;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

std::once_flag library_ready;

}  // namespace

Uplink::Uplink(UplinkConfig config, std::string database, std::string ack_file, DoorStates doors, UplinkLog log)
    : config_(std::move(config)),
      database_(std::move(database)),
      ack_file_(std::move(ack_file)),
      doors_(std::move(doors)),
      log_(std::move(log)),
      unit_topic_(UnitTopic(config_.topic_prefix, config_.site)) {
  if (!log_) log_ = [](const std::string&) {};
}

Uplink::~Uplink() { Stop(); }

void Uplink::Start() {
  if (started_) return;
  const std::int64_t acked = ReadAckedId(ack_file_);
  std::string password;
  if (!config_.password_file.empty()) password = ReadPasswordFile(config_.password_file);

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
  check(mosquitto_will_set(mosq_, unit_topic_.c_str(), sizeof kOffline - 1, kOffline, 1, true), "last will");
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
  mosquitto_connect_callback_set(mosq_, &Uplink::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Uplink::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &Uplink::OnPublish);
  mosquitto_log_callback_set(mosq_, &Uplink::OnLog);

  window_ = AckWindow(acked);
  acked_id_ = acked;
  ack_kept_ = acked;
  {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_.acked_id = acked;
  }
  stop_ = stop_network_ = false;
  started_ = true;
  log_("uplink: to " + config_.host + ":" + std::to_string(config_.port) + (config_.tls.enabled ? " (TLS)" : "") +
       " as " + config_.client_id + ", site " + config_.site + ", resuming after event " + std::to_string(acked));
  network_ = std::thread([this] { NetworkLoop(); });
  outbox_thread_ = std::thread([this] { OutboxLoop(); });
}

void Uplink::Stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  outbox_thread_.join();
  // A clean stop sends no will: say "offline" itself, and give the broker a
  // moment to take it.
  if (connected_) {
    int mid = -1;
    std::unique_lock<std::mutex> lock(mutex_);
    if (mosquitto_publish(mosq_, &mid, unit_topic_.c_str(), sizeof kOffline - 1, kOffline, 1, true) ==
        MOSQ_ERR_SUCCESS) {
      offline_mid_ = mid;
      wake_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return offline_acked_ || !connected_; });
    }
  }
  mosquitto_disconnect(mosq_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_network_ = true;
  }
  wake_cv_.notify_all();
  network_.join();
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
  outbox_.reset();
  log_("uplink: stopped; the broker has every event up to " + std::to_string(acked_id_.load()));
}

void Uplink::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

UplinkFigures Uplink::Figures() const {
  std::lock_guard<std::mutex> lock(figures_mutex_);
  UplinkFigures f = figures_;
  f.connected = connected_;
  f.acked_id = acked_id_;
  return f;
}

void Uplink::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* u = static_cast<Uplink*>(self);
  if (rc != 0) {
    u->Error(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  mosquitto_publish(mosq, nullptr, u->unit_topic_.c_str(), sizeof kOnline - 1, kOnline, 1, true);
  // In this order: whoever sees the connection sees that it is new.
  u->reconnected_ = true;
  u->connected_ = true;
  {
    std::lock_guard<std::mutex> lock(u->figures_mutex_);
    ++u->figures_.connects;
  }
  u->log_("uplink: connected to " + u->config_.host + ":" + std::to_string(u->config_.port));
  u->Wake();
}

void Uplink::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* u = static_cast<Uplink*>(self);
  const bool was = u->connected_.exchange(false);
  if (was && rc != 0) u->log_("uplink: connection lost; events wait in the database until it is back");
  u->wake_cv_.notify_all();
}

void Uplink::OnPublish(mosquitto*, void* self, int mid) {
  auto* u = static_cast<Uplink*>(self);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(u->mutex_);
    if (mid == u->offline_mid_) u->offline_acked_ = true;
    u->acks_.push_back(mid);
    // Waking the outbox thread at every acknowledgement would cost more
    // than the message: it comes for a batch, or at its next poll.
    wake = mid == u->offline_mid_ || u->acks_.size() >= static_cast<std::size_t>(kRefill);
  }
  if (wake) u->wake_cv_.notify_all();
}

void Uplink::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_ERR && text) static_cast<Uplink*>(self)->Error(text);
}

void Uplink::Error(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_.last_error = text;
    // The same fault at every retry is logged once.
    if (text == logged_error_) return;
    logged_error_ = text;
  }
  log_("uplink: " + text);
}

void Uplink::NetworkLoop() {
  int delay_s = config_.reconnect_delay_s;
  while (true) {
    const std::uint64_t connects_before = Figures().connects;
    int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
    while (rc == MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_network_) break;
      }
      rc = mosquitto_loop(mosq_, 100, 1);
    }
    connected_ = false;
    wake_cv_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_network_) return;
    lock.unlock();
    if (rc == MOSQ_ERR_ERRNO) {
      Error(std::string("cannot reach the broker: ") + std::strerror(errno));
    } else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_LOST && rc != MOSQ_ERR_NO_CONN) {
      Error(std::string("connection ended: ") + mosquitto_strerror(rc));
    }
    // A connection that was taken starts the backoff afresh.
    if (Figures().connects != connects_before) delay_s = config_.reconnect_delay_s;
    lock.lock();
    wake_cv_.wait_for(lock, std::chrono::seconds(delay_s), [this] { return stop_network_; });
    if (stop_network_) return;
    delay_s = std::min(delay_s * 2, std::max(kMaxReconnectDelayS, config_.reconnect_delay_s));
  }
}

void Uplink::OutboxLoop() {
  refilled_ = Clock::now();
  tokens_ = 1;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_cv_.wait_for(lock, kPoll,
                        [this] { return stop_ || woken_ || acks_.size() >= static_cast<std::size_t>(kRefill); });
      if (stop_) break;
      woken_ = false;
    }
    const Clock::time_point now = Clock::now();
    try {
      Round(now);
    } catch (const std::exception& e) {
      // The database may come back (a file replaced, a lock held too long):
      // open it afresh next time.
      Error(e.what());
      outbox_.reset();
    }
  }
  TakeAcks();
  try {
    KeepAckedId();
  } catch (const std::exception& e) {
    Error(e.what());
  }
}

void Uplink::Round(Clock::time_point now) {
  TakeAcks();
  if (!outbox_) {
    outbox_ = std::make_unique<EventOutbox>(database_);
    newest_ = outbox_->NewestPerDoor();
    more_rows_ = true;
    // Ids are never reused in one table: a newest id below the acknowledged
    // one means another table (a database replaced). Its rows would be sent
    // only once their ids pass the old ones; say so rather than guess.
    const std::int64_t newest = outbox_->MaxId();
    if (newest < window_.acked()) {
      Error(database_ + ": its newest event id " + std::to_string(newest) + " is below the acknowledged id " +
            std::to_string(window_.acked()) + " (was the database replaced?); events up to that id are not sent; " +
            "remove " + ack_file_ + " with the runner stopped to send the table from its start");
    }
  }
  if (outbox_->Changed()) {
    more_rows_ = true;
    const std::int64_t max_id = outbox_->MaxId();
    if (max_id > max_id_) {
      max_id_ = max_id;
      seen_.emplace_back(max_id, now);
    }
  }
  const bool connected = connected_;
  const bool reconnected = reconnected_.exchange(false);
  // The client sends again what was in flight when the connection went,
  // once the new one is up; new events wait for those, so that they reach
  // the broker in id order.
  if (reconnected && window_.inflight() > 0) resending_ = true;
  if (window_.inflight() == 0) resending_ = false;
  if (window_.inflight() == 0 || window_.acked() != progress_acked_ || !connected) {
    progress_acked_ = window_.acked();
    progress_at_ = now;
  } else if (now - progress_at_ > std::chrono::seconds(std::max(30, 3 * config_.keepalive_s))) {
    // Connected, and not one acknowledgement for so long: whatever the
    // client holds is not going anywhere. Sending again from the database
    // costs duplicates, never events.
    Error("no acknowledgement from the broker for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_).count()) +
          " s; sending again after event " + std::to_string(window_.acked()));
    window_ = AckWindow(window_.acked());
    mid_to_id_.clear();
    resending_ = false;
    more_rows_ = true;
    progress_at_ = now;
  }
  if (connected && more_rows_ && !resending_) Pump(now);
  if (window_.acked() - ack_kept_ >= kAckFileEvery) KeepAckedId();
  if (now >= next_tick_ || reconnected) {
    next_tick_ = now + kTick;
    if (connected) PublishDoorStatus(reconnected);
    RefreshFigures(now);
    KeepAckedId();
  }
}

void Uplink::TakeAcks() {
  std::vector<int> acks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acks.swap(acks_);
  }
  std::uint64_t acknowledged = 0;
  for (const int mid : acks) {
    auto it = mid_to_id_.find(mid);
    if (it == mid_to_id_.end()) continue;  // a status message
    window_.Acked(it->second);
    mid_to_id_.erase(it);
    ++acknowledged;
  }
  if (acknowledged == 0) return;
  acked_id_ = window_.acked();
  while (!seen_.empty() && seen_.front().first <= window_.acked()) seen_.pop_front();
  std::lock_guard<std::mutex> lock(figures_mutex_);
  figures_.acknowledged += acknowledged;
}

void Uplink::Pump(Clock::time_point now) {
  const int room = config_.max_inflight + kQueuedAhead - static_cast<int>(window_.inflight());
  if (room<kRefill&& static_cast<int>(window_.inflight())> config_.max_inflight) return;
  int allowed = std::min(room, kBatch);
  if (config_.backlog_rate > 0) {
    const double burst = std::max(1.0, config_.backlog_rate / 10.0);
    tokens_ = std::min(burst, tokens_ + config_.backlog_rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    allowed = std::min(allowed, static_cast<int>(tokens_));
  }
  if (allowed <= 0) return;
  const std::vector<EventRow> rows = outbox_->After(window_.last_sent(), allowed);
  if (static_cast<int>(rows.size()) < allowed) more_rows_ = false;
  std::uint64_t published = 0;
  for (const EventRow& row : rows) {
    const std::string topic = DoorTopic(config_.topic_prefix, config_.site, row.data_id, "event");
    const std::string payload = CompactJson(EventJson(row, config_.site));
    int mid = -1;
    const int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      // Not taken by the client: it goes again from the database.
      more_rows_ = true;
      break;
    }
    mid_to_id_[mid] = row.id;
    window_.Sent(row.id);
    newest_[row.data_id] = row;
    ++published;
  }
  tokens_ -= static_cast<double>(published);
  std::lock_guard<std::mutex> lock(figures_mutex_);
  figures_.published += published;
}

void Uplink::PublishDoorStatus(bool force) {
  if (!doors_) return;
  for (const DoorState& door : doors_()) {
    Json::Value j(Json::objectValue);
    j["site"] = config_.site;
    j["data_id"] = door.data_id;
    j["link"] = door.link;
    j["door"] = door.door;
    auto newest = newest_.find(door.data_id);
    j["last_event"] = newest == newest_.end() ? Json::Value() : EventJson(newest->second, config_.site);
    const std::string payload = CompactJson(j);
    std::string& sent = door_status_sent_[door.data_id];
    if (!force && sent == payload) continue;
    const std::string topic = DoorTopic(config_.topic_prefix, config_.site, door.data_id, "status");
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) ==
        MOSQ_ERR_SUCCESS) {
      sent = payload;
    }
  }
}

void Uplink::RefreshFigures(Clock::time_point now) {
  const std::int64_t acked = window_.acked();
  std::map<unsigned int, std::int64_t> by_door;
  const bool count = outbox_ && (acked != counted_acked_ || max_id_ != counted_max_);
  if (count) {
    by_door = outbox_->CountAfter(acked);
    counted_acked_ = acked;
    counted_max_ = max_id_;
  }
  std::lock_guard<std::mutex> lock(figures_mutex_);
  if (count) {
    figures_.backlog_by_door = by_door;
    figures_.backlog = 0;
    for (const auto& door : by_door) figures_.backlog += door.second;
  }
  figures_.lag_s = seen_.empty() ? 0.0 : std::chrono::duration<double>(now - seen_.front().second).count();
}

void Uplink::KeepAckedId() {
  const std::int64_t acked = window_.acked();
  if (acked == ack_kept_) return;
  WriteAckedId(ack_file_, acked);
  ack_kept_ = acked;
}

}  // namespace uplink
