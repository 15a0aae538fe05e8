// Runner: the card ledger and its sync, wired to the ports' background
// lanes; door openings and card requests handed to CardControl.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cards/audit_log.h"
#include "cards/card_ledger.h"
#include "device_types/device_types.h"
#include "host/tracing_line.h"
#include "runner/event_db.h"
#include "runner/log.h"
#include "runner/runner.h"

namespace qelhost {
namespace {

// As long as a raw ioctl waits for its port (runner_control.cpp).
constexpr std::chrono::seconds kDoorOpenWait{30};

// A door's card requests go through its port's background lane: they run
// only when no control request waits and no round is due.
class PortCardLane : public CardPort {
 public:
  PortCardLane(PortWorker& port, QelSPDevice* device) : port_(port), device_(device) {}
  void Submit(const DeviceRequest& request, const DeviceRequest& report,
              std::function<void(std::optional<std::int32_t> reported)> done) override {
    port_.Background(device_, request, report, [done = std::move(done)](const IoctlOutcome& outcome) {
      // Dropped at a stop, or thrown by the device: the request did not run.
      done(outcome.dropped || !outcome.error.empty() ? std::nullopt : outcome.reported);
    });
  }

 private:
  PortWorker& port_;
  QelSPDevice* const device_;
};

}  // namespace

void Runner::MakeCardTables() {
  const std::string database = config_.data_dir + "/" + kEventDatabase;
  try {
    CardLedger(database).MakeTables();
    AuditLog(database, true).MakeTables();
    cards_problem_.clear();
  } catch (const std::exception& e) {
    // The doors run on without it; only card requests are refused.
    cards_problem_ = std::string("the card ledger cannot be used: ") + e.what();
    LogWarning("{}; card requests are refused until a restart", cards_problem_);
  }
}

void Runner::StartCards() {
  if (!cards_problem_.empty()) return;
  std::vector<SyncDoor> sync_doors;
  std::vector<ControlDoor> control_doors;
  for (const Device& device : devices_) {
    const DeviceType* type = FindDeviceType(device.config.type);
    const CardRequests* requests = type != nullptr ? type->Cards() : nullptr;
    control_doors.push_back(ControlDoor{device.config.data_id, requests});
    if (requests == nullptr) continue;
    card_lanes_.push_back(std::make_unique<PortCardLane>(*device.port, device.device.get()));
    sync_doors.push_back(SyncDoor{device.config.data_id, device.port->Name(), requests, card_lanes_.back().get()});
  }
  const std::string database = config_.data_dir + "/" + kEventDatabase;
  try {
    card_sync_ = std::make_unique<CardSync>(database, std::move(sync_doors));
  } catch (const std::exception& e) {
    // As for the tables: the doors run on, card requests are refused.
    cards_problem_ = std::string("the card sync cannot start: ") + e.what();
    LogWarning("{}; card requests are refused until a restart", cards_problem_);
    card_lanes_.clear();
    return;
  }
  cards_ = std::make_unique<CardControl>(database, std::move(control_doors), *card_sync_, UserName(::geteuid()));
  cards_->Start();
}

void Runner::ResumeCards() {
  if (!card_sync_) return;
  try {
    const std::vector<unsigned int> resumed = card_sync_->Resume();
    if (!resumed.empty()) Log("card sync carried on for {} door(s)", resumed.size());
  } catch (const std::exception& e) {
    // The runs stay unfinished in the ledger, for the next start to carry
    // on; a sync asked for meanwhile sends what is pending.
    LogWarning("the card sync's unfinished runs cannot be read now: {}", e.what());
  }
}

void Runner::StopCards() {
  // The audit entries of the runs that ended first: a run the stop cuts
  // short is carried on at the next start and gets its entry when it ends.
  // Both before the lanes and the ports go.
  if (cards_) cards_->Stop();
  if (card_sync_) card_sync_->Stop();
  cards_.reset();
  card_sync_.reset();
  card_lanes_.clear();
}

Json::Value Runner::AnswerCardRequest(const Json::Value& request, const ControlPeer& peer) {
  if (!cards_) throw std::runtime_error(cards_problem_.empty() ? "the card ledger is not running" : cards_problem_);
  return cards_->Answer(request, UserName(peer.uid), DoorOpener());
}

RunDoorRequest Runner::DoorOpener() const {
  return [this](unsigned int data_id, const DeviceRequest& open, const DeviceRequest& report) {
    const Device& device = FindDevice(data_id);
    IoctlOutcome outcome;
    try {
      outcome = device.port->Ioctl(device.device.get(), open.code, open.input, kDoorOpenWait, &report);
    } catch (const std::runtime_error& e) {
      throw DoorNotReached(e.what());  // all the port throws: the request was not sent
    }
    if (!outcome.error.empty()) throw std::runtime_error("the device raised: " + outcome.error);
    DoorRequestOutcome done;
    done.reported = outcome.reported;
    const std::vector<unsigned char>& reply = outcome.exchange.reply;
    if (!reply.empty()) done.reply = TracingLine::Hex(reply.data(), reply.size());
    Log("door {} opening: reply [{}]", data_id, done.reply);
    return done;
  };
}

void Runner::AuditIoctl(const ControlPeer& peer, unsigned int data_id, int code, const std::string& input,
                        const std::string& outcome) const {
  if (!cards_) return;
  try {
    cards_->RecordIoctl(UserName(peer.uid), data_id, code, input, outcome);
  } catch (const std::exception& e) {
    LogWarning("audit log: the ioctl of device {} is not recorded: {}", data_id, e.what());
  }
}

const Runner::Device& Runner::FindDevice(unsigned int data_id) const {
  for (const Device& device : devices_) {
    if (device.config.data_id == data_id) return device;
  }
  throw std::runtime_error("no device with data id " + std::to_string(data_id));
}

}  // namespace qelhost
