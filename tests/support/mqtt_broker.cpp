/*
 * Runs a real mosquitto process from a configuration, password file and access list written into
 * one folder. The constructor picks the port and writes the credential files, so both exist before
 * the first start. Starting writes the configuration, launches the process and watches its log
 * until it reports running or exits. Stopping, killing and pausing are signals to that process,
 * and do nothing when there is none. The persistence file stays in the folder between runs, so
 * sessions outlive a restart unless they are removed while the broker is down.
 */
#include "tests/support/mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before returning so the broker can bind there; until it does,
// the port is not reserved.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as empty text, so a log can be polled before it exists.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` through the shell; throws when it fails.
void Shell(const std::string& command, const std::string& what) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error(what + " failed: " + command);
}

// Single quotes keep the shell from interpreting anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

MqttBroker::MqttBroker(std::string dir, std::optional<Tls> tls, Access access)
    : dir_(std::move(dir)), tls_(std::move(tls)), access_(std::move(access)), port_(FreePort()) {
  if (!access_.passwords.empty()) {
    const std::string file = dir_ + "/mosquitto.passwd";
    bool first = true;
    for (const auto& [user, password] : access_.passwords) {
      Shell(std::string("mosquitto_passwd -b ") + (first ? "-c " : "") + Quoted(file) + " " + Quoted(user) + " " +
                Quoted(password) + " 2>/dev/null",
            "mosquitto_passwd");
      // The -c option creates the file anew, dropping what it held, so just the first user gets it
      // and later ones are added.
      first = false;
    }
  }
  if (!access_.acl.empty()) std::ofstream(dir_ + "/mosquitto.acl") << access_.acl;
}

// The steps are joined with &&, so the first failure ends the chain and throws. The names go in
// through san.ext because openssl x509 -req needs the extensions given when it signs; clients that
// check the host name compare it with these entries.
MqttBroker::Tls MqttBroker::MakeCertificates(const std::string& dir) {
  Shell("cd " + Quoted(dir) +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
            "-keyout ca.key -out ca.crt 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
            "-keyout other.key -out other.crt 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost "
            "-keyout server.key -out server.csr 2>/dev/null"
            " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile san.ext -out server.crt 2>/dev/null",
        "making the test certificates");
  return Tls{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
}

MqttBroker::~MqttBroker() {
  if (process_) {
    // A process halted by SIGSTOP does not act on SIGTERM until it is continued, so without this a
    // paused broker could not end cleanly.
    Resume();
    process_.reset();  // SIGTERM, then SIGKILL
  }
}

bool MqttBroker::Available() { return ::access(kMosquitto, X_OK) == 0; }

void MqttBroker::Start() {
  // A port another program takes between the pick and the start: pick anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (starts_ == 0 && attempt > 0) port_ = FreePort();
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream out(conf);
    // The one-second autosave bounds what a SIGKILL can lose, and a queue limit of 0 means no
    // limit, so messages for an absent persistent client are not dropped by count. Started as
    // root, mosquitto would otherwise switch to an unprivileged user, who may not be able to write
    // in this folder.
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous " << (access_.passwords.empty() ? "true" : "false") << "\n"
        << "persistence true\n"
        << "persistence_location " << dir_ << "/\n"
        << "autosave_interval 1\n"
        << "max_queued_messages 0\n"
        << "max_inflight_messages 100\n"
        << "user root\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n";
    if (!access_.passwords.empty()) out << "password_file " << dir_ << "/mosquitto.passwd\n";
    if (!access_.acl.empty()) out << "acl_file " << dir_ << "/mosquitto.acl\n";
    if (tls_) {
      out << "cafile " << tls_->ca_file << "\ncertfile " << tls_->cert_file << "\nkeyfile " << tls_->key_file << "\n";
    }
    out.close();
    // Each launch gets its own numbered log, so " running" from an earlier launch cannot be
    // mistaken for this one.
    const std::string log = dir_ + "/mosquitto-" + std::to_string(++starts_) + ".log";
    process_ = std::make_unique<qelhost::Subprocess>(std::vector<std::string>{kMosquitto, "-c", conf}, log);
    // Also ends when the process exits, so a broker that fails at once does not cost the full ten
    // seconds. That is why Running() is asked again below.
    const bool up = qelhost::WaitFor(
        [&] { return FileText(log).find(" running") != std::string::npos || !process_->Running(); }, 10000);
    if (up && process_->Running()) return;
    process_.reset();
    if (starts_ > 1 && FileText(log).find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("mosquitto did not start; see " + dir_ + "/mosquitto-*.log");
}

std::string MqttBroker::Log() const { return FileText(dir_ + "/mosquitto-" + std::to_string(starts_) + ".log"); }

void MqttBroker::Stop() {
  if (!process_) return;
  Resume();
  process_->Signal(SIGTERM);
  int status;
  process_->Wait(10000, status);
  process_.reset();
}

void MqttBroker::Kill() {
  if (!process_) return;
  // No Resume first: SIGKILL ends a stopped process as well.
  process_->Signal(SIGKILL);
  int status;
  process_->Wait(10000, status);
  process_.reset();
}

void MqttBroker::Pause() {
  if (process_) process_->Signal(SIGSTOP);
}

void MqttBroker::Resume() {
  if (process_) process_->Signal(SIGCONT);
}

// The error code overload keeps a missing file from throwing. A running broker holds its sessions
// in memory and would save them again, so call this while it is stopped.
void MqttBroker::ForgetSessions() {
  std::error_code ec;
  std::filesystem::remove(dir_ + "/mosquitto.db", ec);
}
