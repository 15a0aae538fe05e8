#include "uplink/uplink.h"

#include <chrono>

#include "uplink/ack_file.h"

namespace uplink {
namespace {

// A stop's waits together: for the acknowledgements of what is in flight,
// then for the broker to take "offline". The service's stop is promised
// well under two seconds, and a connected broker that does not answer
// must not take it past that.
constexpr std::chrono::milliseconds kStopBudget{1500};
// Of which "offline" keeps at least this for itself.
constexpr std::chrono::milliseconds kOfflineShare{250};

}  // namespace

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

void Uplink::Subscribe(std::string topic, MessageHandler handler) {
  session_.Subscribe(std::move(topic), std::move(handler));
}

bool Uplink::Publish(const std::string& topic, const std::string& payload) {
  return session_.Publish(topic, payload, /*retain=*/false);
}

void Uplink::Stop() {
  if (!started_) return;
  started_ = false;
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  // The outbox first: it publishes through the session until it is joined.
  pump_.Stop(deadline - kOfflineShare);
  session_.Stop(deadline);
  logger_.Line("stopped; the broker has every event up to " + std::to_string(pump_.acked_id()));
}

UplinkFigures Uplink::Figures() const {
  // "connected" as the outbox thread last saw it, with the acknowledgements
  // it had then: a lost connection is shown once they are counted.
  UplinkFigures f = pump_.Figures();
  f.connects = session_.connects();
  f.last_error = logger_.last_fault();
  return f;
}

}  // namespace uplink
