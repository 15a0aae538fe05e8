// Runner: the control socket's requests (status, metrics, digital inputs,
// ioctl, reload; door openings and card requests go on to CardControl), one
// at a time per connection, beside the port threads.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/tracing_line.h"
#include "runner/log.h"
#include "runner/metrics_text.h"
#include "runner/runner.h"
#include "runner/runner_status.h"

namespace qelhost {
namespace {

// How long a control request waits for its port to get to it: the port
// takes requests only between two exchanges, and a readout in progress there
// may keep it for long. The request holds the devices lock
// (shared) all the while, so a reload may wait this long, plus the
// request's own exchange, for it. PortWorker::Ioctl gives a request not
// started by then up unsent.
constexpr std::chrono::seconds kIoctlWait{30};

std::string HexText(const std::vector<unsigned char>& bytes) {
  return bytes.empty() ? std::string() : TracingLine::Hex(bytes.data(), bytes.size());
}

int IntMember(const Json::Value& request, const char* key) {
  const Json::Value& v = request[key];
  if (!v.isIntegral() || !v.isInt()) throw std::runtime_error(std::string("\"") + key + "\" must be an integer");
  return v.asInt();
}

}  // namespace

Json::Value Runner::AnswerControlRequest(const Json::Value& request, const ControlPeer& peer) {
  const std::string cmd = request["cmd"].isString() ? request["cmd"].asString() : "";
  // The snapshot is taken under the lock, its text made after.
  if (cmd == "status") return StatusJson(Status());
  if (cmd == "metrics") {
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    reply["text"] = MetricsText(Status());
    return reply;
  }
  // Without the devices lock: the reload this waits for takes it.
  if (cmd == "reload") {
    if (!reload_handler_) throw std::runtime_error("this runner takes no reload requests");
    const ReloadResult result = reload_handler_();
    if (!result.applied) throw std::runtime_error(result.text);
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    reply["summary"] = result.text;
    return reply;
  }
  std::shared_lock<std::shared_mutex> lock(devices_mutex_);
  if (cmd == "di") {
    const int channel = IntMember(request, "channel");
    const int value = IntMember(request, "value");
    if (channel < 0) throw std::runtime_error("\"channel\" counts from 0");
    // A contact is open or closed, as in the file's digital_inputs.
    if (value != 0 && value != 1) throw std::runtime_error("\"value\" must be 0 or 1");
    controller_->SetDi(channel, value);
    Log("digital input {} set to {}", channel, value);
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    return reply;
  }
  if (cmd == "ioctl") return Ioctl(request, peer);
  if (CardControl::Takes(cmd)) return AnswerCardRequest(request, peer);
  throw std::runtime_error("unknown \"cmd\"; expected status, metrics, di, ioctl, reload, door.open or cards.*");
}

Json::Value Runner::Ioctl(const Json::Value& request, const ControlPeer& peer) {
  const Json::Value& id = request["data_id"];
  if (!id.isIntegral() || !id.isUInt()) throw std::runtime_error("\"data_id\" must be a non-negative integer");
  const int code = IntMember(request, "code");
  std::string input;
  if (request.isMember("input")) {
    if (!request["input"].isString()) throw std::runtime_error("\"input\" must be a text");
    input = request["input"].asString();
  }
  for (const Device& device : devices_) {
    if (device.config.data_id != id.asUInt()) continue;
    IoctlOutcome outcome;
    try {
      outcome = device.port->Ioctl(device.device.get(), code, input, kIoctlWait);
    } catch (const std::exception& e) {
      AuditIoctl(peer, device.config.data_id, code, input, std::string("not run: ") + e.what());
      throw;
    }
    if (!outcome.error.empty()) {
      AuditIoctl(peer, device.config.data_id, code, input, "the device raised: " + outcome.error);
      throw std::runtime_error("the device raised: " + outcome.error);
    }
    AuditIoctl(peer, device.config.data_id, code, input,
               "result " + std::to_string(outcome.result) +
                   (outcome.written >= 4 ? ", reported " + std::to_string(outcome.out) : std::string()));
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    reply["result"] = outcome.result;
    reply["written"] = outcome.written;
    reply["out"] = outcome.written >= 4 ? Json::Value(outcome.out) : Json::Value();
    reply["sent"] = outcome.sent;
    reply["reply"] = HexText(outcome.exchange.reply);
    reply["ended"] = outcome.exchange.ended;
    Log("ioctl {} code {}: result {}, reply [{}]", device.config.data_id, code, outcome.result,
        HexText(outcome.exchange.reply));
    return reply;
  }
  throw std::runtime_error("no device with data id " + std::to_string(id.asUInt()));
}

}  // namespace qelhost
