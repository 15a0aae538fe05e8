#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace qelhost {

// Where and how `qelhost remote` reaches the broker.
struct BrokerLink {
  std::string host;
  int port = 1883;
  std::string tls_ca;  // TLS on when given; the broker's chain and name are always checked
  std::string tls_cert;
  std::string tls_key;
  std::string username;  // empty: none
  std::string password;  // only with a username
  std::string client_id;
};

// No connection to the broker, or one it refused or lost; the text says
// which, naming the broker.
class BrokerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request over MQTT, on a clean session of its own: connects,
// subscribes to `reply_topic` (QoS 1) and waits for the broker to confirm,
// so that no reply can come before the subscription, publishes `payload` on
// `request_topic` (QoS 1, not retained), then hands each message on
// `reply_topic` to `take` until it returns true (true) or `deadline` passes
// (false). Throws BrokerError when the broker cannot be reached by the
// deadline, refuses the connection or the subscription, or the connection
// goes.
bool ExchangeOverMqtt(const BrokerLink& link, const std::string& request_topic, const std::string& payload,
                      const std::string& reply_topic, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool(const std::string& payload)>& take);

}  // namespace qelhost
