#include "tests/support/mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";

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

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

MqttBroker::MqttBroker(std::string dir, std::optional<Tls> tls)
    : dir_(std::move(dir)), tls_(std::move(tls)), port_(FreePort()) {}

MqttBroker::~MqttBroker() {
  if (process_) {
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
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence true\n"
        << "persistence_location " << dir_ << "/\n"
        << "autosave_interval 1\n"
        << "max_queued_messages 0\n"
        << "max_inflight_messages 100\n"
        << "user root\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (tls_) {
      out << "cafile " << tls_->ca_file << "\ncertfile " << tls_->cert_file << "\nkeyfile " << tls_->key_file << "\n";
    }
    out.close();
    const std::string log = dir_ + "/mosquitto-" + std::to_string(++starts_) + ".log";
    process_ = std::make_unique<qelhost::Subprocess>(std::vector<std::string>{kMosquitto, "-c", conf}, log);
    const bool up = qelhost::WaitFor(
        [&] { return FileText(log).find(" running") != std::string::npos || !process_->Running(); }, 10000);
    if (up && process_->Running()) return;
    process_.reset();
    if (starts_ > 1 && FileText(log).find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("mosquitto did not start; see " + dir_ + "/mosquitto-*.log");
}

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

void MqttBroker::ForgetSessions() {
  std::error_code ec;
  std::filesystem::remove(dir_ + "/mosquitto.db", ec);
}
