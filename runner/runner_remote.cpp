// Runner: commands from the network, taken through the uplink's broker and
// carried out over the card ledger and the doors' ports.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "remote/card_operations.h"
#include "remote/remote_commands.h"
#include "remote/remote_protocol.h"
#include "runner/event_db.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "uplink/uplink.h"

namespace qelhost {

void Runner::StartRemote(uplink::Uplink& link) {
  if (!config_.commands) return;
  remote_operations_ = std::make_unique<remote::CardOperations>(
      // A reload may make the card control anew: it is looked up under the
      // devices lock for each step, never kept across a wait.
      [this](const remote::UseCards& use) {
        std::shared_lock<std::shared_mutex> lock(devices_mutex_);
        if (!cards_)
          throw std::runtime_error(cards_problem_.empty() ? "the card ledger is not running" : cards_problem_);
        use(*cards_, DoorOpener());
      },
      [this] { return StatusJson(Status()); },
      [this](unsigned int data_id) {
        for (const DeviceStatus& device : Status().devices) {
          if (device.data_id == data_id) return std::string(LinkStateName(device.link.state));
        }
        return std::string("offline");
      });
  ClockTrust* clock = clock_trust_.get();
  uplink::Uplink* publisher = &link;
  auto made = std::make_unique<remote::RemoteCommands>(
      *config_.commands, remote::RemoteSite{config_.uplink->topic_prefix, config_.uplink->site},
      config_.data_dir + "/" + kEventDatabase, *remote_operations_,
      [publisher](const std::string& topic, const std::string& payload) { return publisher->Publish(topic, payload); },
      [clock]() -> std::optional<std::string> {
        const ClockVerdict verdict = clock->Current();
        if (verdict.trusted) return std::nullopt;
        return verdict.reason;
      },
      [](const std::string& line) { LogLine(line); });
  made->Start();
  remote::RemoteCommands* commands = made.get();
  {
    // The control socket is answering already, and its status reads remote_.
    std::unique_lock<std::shared_mutex> lock(devices_mutex_);
    remote_ = std::move(made);
  }
  const std::string topic = remote::RequestTopic(config_.uplink->topic_prefix, config_.uplink->site);
  // Before the uplink starts: it subscribes at every connection.
  link.Subscribe(topic, [commands](const std::string&, const std::string& payload) { commands->Received(payload); });
  Log("network commands on {} for {} client(s), unit key {}", topic, config_.commands->clients.size(),
      commands->UnitKey().Fingerprint());
}

void Runner::StopRemote() {
  // Before the uplink and the cards: a request being carried out still
  // sends its reply, and reaches the cards while they are there.
  if (remote_) remote_->Stop();
}

std::optional<remote::RemoteStatus> Runner::RemoteStatusNow() const {
  if (!remote_) return std::nullopt;
  return remote::RemoteStatus{remote_->Figures(), remote_->UnitKey().Fingerprint()};
}

}  // namespace qelhost
