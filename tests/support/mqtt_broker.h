#pragma once

#include <memory>
#include <optional>
#include <string>

#include "demo/subprocess.h"

// Debian's mosquitto on 127.0.0.1, on a port picked free when it is made
// (so a client can be pointed at it before it runs) and kept across restarts (the uplink under test reconnects to it),
// with its persistence in `dir`.
class MqttBroker {
 public:
  struct Tls {
    std::string ca_file, cert_file, key_file;
  };
  explicit MqttBroker(std::string dir, std::optional<Tls> tls = std::nullopt);
  ~MqttBroker();

  static bool Available();  // /usr/sbin/mosquitto is there

  // Starts it and waits until it says it is running; throws on failure.
  void Start();
  // SIGTERM: it saves its persistence and stops; waits for it.
  void Stop();
  // SIGKILL: nothing saved since the last autosave.
  void Kill();
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  // Removes the saved sessions, so the next start knows no client.
  void ForgetSessions();
  int port() const { return port_; }

 private:
  std::string dir_;
  std::optional<Tls> tls_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<qelhost::Subprocess> process_;
};
