#include "uplink/uplink.h"

#include "uplink/ack_file.h"

namespace uplink {

Uplink::Uplink(UplinkConfig config, std::string database, std::string ack_file, DoorStateSource doors, UplinkLog log)
    : config_(std::move(config)),
      ack_file_(ack_file),
      logger_(std::move(log)),
      session_(config_, logger_,
               MqttSession::Callbacks{[this](int mid) { pump_.Acknowledged(mid); }, [this] { pump_.Wake(); }}),
      pump_(config_, std::move(database), std::move(ack_file), std::move(doors), logger_, session_) {}

Uplink::~Uplink() { Stop(); }

void Uplink::Start() {
  if (started_) return;
  const std::int64_t acked = ReadAckedId(ack_file_);
  std::string password;
  if (!config_.password_file.empty()) password = ReadPasswordFile(config_.password_file);
  session_.Open(password);
  started_ = true;
  logger_.Line("to " + config_.host + ":" + std::to_string(config_.port) + (config_.tls.enabled ? " (TLS)" : "") +
               " as " + config_.client_id + ", site " + config_.site + ", resuming after event " +
               std::to_string(acked));
  session_.Start();
  pump_.Start(acked);
}

void Uplink::Stop() {
  if (!started_) return;
  started_ = false;
  // The outbox first: it publishes through the session until it is joined.
  pump_.Stop();
  session_.Stop();
  logger_.Line("stopped; the broker has every event up to " + std::to_string(pump_.acked_id()));
}

UplinkFigures Uplink::Figures() const {
  UplinkFigures f = pump_.Figures();
  f.connected = session_.connected();
  f.connects = session_.connects();
  f.last_error = logger_.last_fault();
  return f;
}

}  // namespace uplink
