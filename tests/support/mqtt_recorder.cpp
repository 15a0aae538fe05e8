/*
 * Collects what a broker delivers for one topic filter and lets a test query it or wait on it. The
 * library's network thread connects, subscribes and appends messages under a mutex, while the
 * query methods take the same mutex and return copies. A separate function compares the ids
 * received with the ids stored and counts losses, repeats and order breaks.
 */
#include "tests/support/mqtt_recorder.h"

#include <mosquitto.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

MqttRecorder::MqttRecorder(int port, std::string filter, std::string client_id, const std::string& ca_file,
                           bool persistent, const MqttLogin& login)
    : filter_(std::move(filter)) {
  mosquitto_lib_init();
  // With a persistent session the broker keeps the subscription and queued messages under this
  // client id, so a recorder made later with the same id receives what came in between. Two live
  // at once with one id would disconnect each other.
  mosq_ = mosquitto_new(client_id.c_str(), /*clean_session=*/!persistent, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttRecorder::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &MqttRecorder::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &MqttRecorder::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (!login.username.empty()) mosquitto_username_pw_set(mosq_, login.username.c_str(), login.password.c_str());
  if (!ca_file.empty()) mosquitto_tls_set(mosq_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_connect_async(mosq_, ca_file.empty() ? "127.0.0.1" : "localhost", port, 5);
  mosquitto_loop_start(mosq_);
}

MqttRecorder::~MqttRecorder() {
  mosquitto_disconnect(mosq_);
  // Joins the network thread, so no callback can touch the members once they are destroyed.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttRecorder::OnConnect(mosquitto* mosq, void* self, int rc) {
  if (rc != 0) return;
  // Subscribing here and not in the constructor covers reconnects too, including to a broker that
  // has lost its sessions.
  mosquitto_subscribe(mosq, nullptr, static_cast<MqttRecorder*>(self)->filter_.c_str(), 1);
}

void MqttRecorder::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* r = static_cast<MqttRecorder*>(self);
  std::lock_guard<std::mutex> lock(r->mutex_);
  // Counts the broker's confirmations, one per subscribe, so a rise after a restart shows that the
  // recorder is subscribed again.
  ++r->subscriptions_;
  r->changed_.notify_all();
}

void MqttRecorder::OnMessage(mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* r = static_cast<MqttRecorder*>(self);
  Message message;
  message.topic = m->topic;
  // The payload is copied with its length because the library frees the message after the
  // callback, and it may hold zero bytes.
  message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  message.retain = m->retain;
  message.at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(r->mutex_);
  r->messages_.push_back(std::move(message));
  r->changed_.notify_all();
}

std::vector<MqttRecorder::Message> MqttRecorder::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::map<unsigned int, std::vector<std::int64_t>> MqttRecorder::EventIds() const {
  std::map<unsigned int, std::vector<std::int64_t>> ids;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Works on a copy, so parsing does not hold up the network thread.
  for (const Message& m : Messages()) {
    // The length test comes first: on a topic under 6 characters the subtraction would wrap around
    // and compare would throw.
    if (m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/event") != 0) continue;
    Json::Value j;
    std::string errors;
    if (!reader->parse(m.payload.data(), m.payload.data() + m.payload.size(), &j, &errors)) continue;
    ids[j["data_id"].asUInt()].push_back(j["id"].asInt64());
  }
  return ids;
}

std::string MqttRecorder::Last(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the newest end, so the first match is the latest message.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->topic == topic) return it->payload;
  }
  return std::string();
}

int MqttRecorder::subscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriptions_;
}

bool MqttRecorder::WaitFor(const std::function<bool()>& condition, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition may look at more than the messages: look again at
      // least every 50 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Outside the lock: the condition reads the messages through it.
    if (std::chrono::steady_clock::now() > deadline) return condition();
  }
  return true;
}

// For received 1, 3, 2, 3 and stored 1, 2, 3, 4: the 2 comes after 3 and is out of order, the
// second 3 is a duplicate, and 4 is missing.
DeliveryCount CountDelivery(const std::vector<std::int64_t>& received, const std::vector<std::int64_t>& stored) {
  DeliveryCount count;
  std::set<std::int64_t> seen;
  std::int64_t last_first = 0;
  for (const std::int64_t id : received) {
    // Repeats leave the loop here, so a redelivered old id is not also counted as out of order.
    // Three arrivals of one id count as two duplicates.
    if (!seen.insert(id).second) {
      ++count.duplicates;
      continue;
    }
    if (id < last_first) ++count.out_of_order;
    // Keeps the highest id so far, not the previous one: in 1, 4, 2, 3 both 2 and 3 count as out
    // of order.
    last_first = std::max(last_first, id);
  }
  for (const std::int64_t id : stored) {
    if (seen.count(id) == 0) ++count.missing;
  }
  return count;
}
