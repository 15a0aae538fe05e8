#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/config_keys.h"

namespace uplink {

// A wrong "uplink" object; the text starts with the key, e.g.
// "uplink.port: expected an integer from 1 to 65535".
class UplinkConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UplinkTls {
  bool enabled = false;
  std::string ca_file;    // empty: the system's certificates
  std::string cert_file;  // client certificate, with key_file
  std::string key_file;
  // Off only for a test bench: the broker's certificate and name are then
  // not checked at all.
  bool verify = true;
};

// The "uplink" key of the runner's configuration:
//   {"host": "broker.example", "port": 8883, "site": "north-7",
//    "client_id": "qelhost-north-7", "topic_prefix": "qelhost",
//    "tls": {"ca_file": "...", "cert_file": "...", "key_file": "...", "verify": true},
//    "username": "north-7", "password_file": "/etc/qelhost/uplink.password",
//    "mqtt_version": "3.1.1", "keepalive_s": 30, "max_inflight": 100,
//    "backlog_rate": 1000, "reconnect_delay_s": 1}
struct UplinkConfig {
  std::string host;
  int port = 1883;  // 8883 when "tls" is given and "port" is not
  std::string site;
  std::string client_id;  // default "qelhost-<site>"
  std::string topic_prefix = "qelhost";
  UplinkTls tls;
  std::string username;
  std::string password_file;  // read at start; its mode is checked
  int mqtt_version = 4;       // 4: MQTT 3.1.1, 5: MQTT 5
  int keepalive_s = 30;       // 5 at least (the client library refuses less)
  int max_inflight = 100;
  int backlog_rate = 1000;    // messages per second; 0: no bound
  int reconnect_delay_s = 1;  // first retry; doubles up to 30 s

  // Makes the file names absolute against `base`.
  void ResolvePaths(const std::string& base);
};

// The keys of "uplink" and how each is read; every one takes a restart, since
// the connection is made once, at start.
const config_keys::KeyTable<UplinkConfig>& UplinkKeys();

// Throws UplinkConfigError.
UplinkConfig ParseUplinkConfig(const Json::Value& object);

// The password file's content without a trailing newline. Refuses a file
// that group or others may read (the message says which mode to give it)
// and one that cannot be read; throws std::runtime_error. The password is
// never part of a message, which starts with `what` and the path.
std::string ReadPasswordFile(const std::string& path, const std::string& what = "uplink password file");

// Each TLS file `tls` names (with TLS on) that the client could not read,
// named by its key and path, e.g. "uplink.tls.ca_file: /etc/x.pem: No such
// file or directory"; `check` and the uplink's start both refuse them.
std::vector<std::string> TlsFileProblems(const UplinkTls& tls);

}  // namespace uplink
