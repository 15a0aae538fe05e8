#pragma once

#include <map>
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
  // Who may connect and what each may do. No passwords: anyone, anonymously.
  struct Access {
    std::map<std::string, std::string> passwords;  // user name -> password
    std::string acl;                               // an acl_file's text; empty: every user may do everything
  };
  explicit MqttBroker(std::string dir, std::optional<Tls> tls = std::nullopt, Access access = {});

  // A CA and a server certificate for "localhost" and 127.0.0.1 that it
  // signed (ca.crt, server.crt, server.key), and a second CA that did not
  // (other.crt), made with openssl in `dir`. Throws std::runtime_error.
  static Tls MakeCertificates(const std::string& dir);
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
  // What the running broker has logged so far, subscriptions included
  // ("<client id> <qos> <filter>" a line).
  std::string Log() const;

 private:
  std::string dir_;
  std::optional<Tls> tls_;
  Access access_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<qelhost::Subprocess> process_;
};
