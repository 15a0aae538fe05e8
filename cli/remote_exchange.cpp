/*
 * Carries one request and its answer over an MQTT connection that lives no longer than the call.
 * ExchangeOverMqtt turns mosquitto's network loop itself: the callbacks just record what they saw
 * in SessionState, and after each turn the loop body reads that record to pick the next step. It
 * subscribes once connected, publishes once the subscription is granted, and passes queued replies
 * to `take`. Broker failures leave as BrokerError; running out of time after publishing gives
 * false.
 */
#include "cli/remote_exchange.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace qelhost {
namespace {

// In seconds. mosquitto_loop also sends the keepalive pings, so the loop has to keep turning
// during a long wait, and a `take` that blocks holds them up.
constexpr int kKeepaliveS = 30;
// The longest one turn of the network loop blocks, so that the deadline is
// kept to within it.
constexpr std::chrono::milliseconds kTurn{100};

std::once_flag library_ready;

// What the callbacks saw; they run inside mosquitto_loop on this thread
// only, so nothing here needs a lock.
struct SessionState {
  std::string reply_topic;
  int connack = -1;  // -1: none yet
  int subscribe_mid = -1;
  int granted_qos = -1;  // -1: no SUBACK yet; 0x80: refused
  bool lost = false;
  std::deque<std::string> replies;
};

void OnConnect(mosquitto*, void* state, int rc) { static_cast<SessionState*>(state)->connack = rc; }

void OnDisconnect(mosquitto*, void* state, int) { static_cast<SessionState*>(state)->lost = true; }

void OnSubscribe(mosquitto*, void* state, int mid, int count, const int* granted) {
  auto* s = static_cast<SessionState*>(state);
  if (mid == s->subscribe_mid && count > 0) s->granted_qos = granted[0];
}

// The library frees the message once the callback returns, so the payload is copied into the queue
// for the loop to take up afterwards.
void OnMessage(mosquitto*, void* state, const mosquitto_message* message) {
  auto* s = static_cast<SessionState*>(state);
  if (message->topic == nullptr || s->reply_topic != message->topic) return;
  s->replies.emplace_back(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
}

struct Destroy {
  void operator()(mosquitto* mosq) const {
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
  }
};

std::string Where(const BrokerLink& link) { return "broker " + link.host + ":" + std::to_string(link.port); }

std::string LoopError(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

}  // namespace

bool ExchangeOverMqtt(const BrokerLink& link, const std::string& request_topic, const std::string& payload,
                      const std::string& reply_topic, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool(const std::string& payload)>& take) {
  std::call_once(library_ready, [] { mosquitto_lib_init(); });
  SessionState state;
  state.reply_topic = reply_topic;
  // `state` is declared before the client and so destroyed after it: a callback that runs while
  // Destroy disconnects still finds it alive.
  std::unique_ptr<mosquitto, Destroy> mosq(mosquitto_new(link.client_id.c_str(), /*clean_session=*/true, &state));
  if (!mosq) throw BrokerError("cannot make an MQTT client: " + std::string(std::strerror(errno)));
  auto check = [&link](int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) {
      throw BrokerError(Where(link) + ": " + what + ": " +
                        (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
    }
  };
  if (!link.username.empty()) {
    check(mosquitto_username_pw_set(mosq.get(), link.username.c_str(),
                                    link.password.empty() ? nullptr : link.password.c_str()),
          "user name");
  }
  if (!link.tls_ca.empty()) {
    check(mosquitto_tls_set(mosq.get(), link.tls_ca.c_str(), nullptr,
                            link.tls_cert.empty() ? nullptr : link.tls_cert.c_str(),
                            link.tls_key.empty() ? nullptr : link.tls_key.c_str(), nullptr),
          "TLS files");
  }
  mosquitto_connect_callback_set(mosq.get(), OnConnect);
  mosquitto_disconnect_callback_set(mosq.get(), OnDisconnect);
  mosquitto_subscribe_callback_set(mosq.get(), OnSubscribe);
  mosquitto_message_callback_set(mosq.get(), OnMessage);
  check(mosquitto_connect(mosq.get(), link.host.c_str(), link.port, kKeepaliveS), "cannot connect");

  bool published = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The lower bound matters because a remainder under 1 ms truncates to 0 and one already past
    // is negative, which mosquitto takes as its 1000 ms default. With 250 ms left a turn blocks
    // for up to 100, with 40 left for 40, with 0.4 left for 1.
    const int rc =
        mosquitto_loop(mosq.get(), static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kTurn).count()), 1);
    // Tested before `rc` and `lost`, since a refused connection can set those too and the broker's
    // own reason says more.
    if (state.connack > 0) {
      throw BrokerError(Where(link) + " refused the connection: " + mosquitto_connack_string(state.connack));
    }
    if (rc != MOSQ_ERR_SUCCESS || state.lost) {
      throw BrokerError(Where(link) + (state.connack == 0 ? ": the connection was lost" : ": cannot connect") +
                        (rc != MOSQ_ERR_SUCCESS ? ": " + LoopError(rc) : std::string()));
    }
    // mosquitto_subscribe fills in `subscribe_mid`, which keeps later turns from subscribing again
    // and lets OnSubscribe match the SUBACK.
    if (state.connack == 0 && state.subscribe_mid < 0) {
      check(mosquitto_subscribe(mosq.get(), &state.subscribe_mid, reply_topic.c_str(), 1), "subscribe");
    }
    if (state.granted_qos == 0x80) throw BrokerError(Where(link) + " refused the subscription to " + reply_topic);
    if (state.granted_qos >= 0 && !published) {
      check(mosquitto_publish(mosq.get(), nullptr, request_topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false),
            "publish");
      published = true;
    }
    // A turn can bring several messages. Those `take` turns down are dropped and the wait goes on;
    // those queued behind an accepted one are never looked at.
    while (!state.replies.empty()) {
      const std::string reply = std::move(state.replies.front());
      state.replies.pop_front();
      if (take(reply)) return true;
    }
  }
  // A positive connack has thrown inside the loop, so here nonzero means still -1. A deadline
  // already past on entry ends here too, as the loop never runs.
  if (state.connack != 0) throw BrokerError(Where(link) + ": no connection before the deadline (--wait)");
  if (!published) {
    throw BrokerError(Where(link) + " did not confirm the subscription to " + reply_topic +
                      " before the deadline (--wait)");
  }
  return false;
}

}  // namespace qelhost
