/*
 * Connects a device to its controller and serial line, and remembers what it last published and
 * reported. Init or InitV supplies the controller; until then, or once it is gone, input reads
 * return fallback values and publications are skipped. Service calls take a strong pointer for
 * their own duration only. host_mutex_ guards the line and the remembered states, and is released
 * or not yet taken whenever the controller is called.
 */
#include "framework/qel_vdevice.h"

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "framework/framework_clock.h"

QelVDevice::QelVDevice() = default;
QelVDevice::~QelVDevice() {
  // The controller knows readers by address, so a later device at the same address could otherwise
  // be taken for this one.
  if (std::shared_ptr<QelController> controller = controller_.lock()) controller->ForgetDiReader(this);
}

int QelVDevice::DeviceIoControl(int, const void*, int, void*, int, int& written) {
  written = 0;
  return -1;
}

void QelVDevice::Reset() {
  NoteCall("Reset");
  last_round_time_ = framework_clock::NowMicro();
}

int QelVDevice::InitV(QelVDevice* parent, unsigned int id, const Json::Value& settings) {
  if (parent != nullptr) {
    controller_ = parent->controller_;
    // Line() takes the parent's mutex while the child's is held, so the order is child before
    // parent; nesting them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> lock(host_mutex_);
    line_ = parent->Line();
  }
  data_id = id;
  return InitSetting(settings);
}

int QelVDevice::Init(std::weak_ptr<QelController> controller, unsigned int id, const Json::Value& settings) {
  // Controller and id are set before InitSetting because its NoteCall announces the call through
  // both.
  controller_ = std::move(controller);
  data_id = id;
  return InitSetting(settings);
}

int QelVDevice::InitSetting(const Json::Value&) {
  NoteCall("InitSetting");
  return 1;
}

bool QelVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

int QelVDevice::SendSP(int code, const unsigned char* data, unsigned int len, bool /*force*/) {
  NoteCall(fmt::format("SendSP {} {}", code, len));
  {
    // The lock covers only the copy. Holding it across Publish, which is virtual, would block
    // every CurrentData or Line caller meanwhile.
    std::lock_guard<std::mutex> lock(host_mutex_);
    sp_code_ = code;
    sp_data_.assign(data, data + len);
  }
  if (std::shared_ptr<QelController> controller = controller_.lock()) {
    controller->Publish(data_id, code, data, len);
    controller->cache().Put(std::to_string(data_id), std::string(reinterpret_cast<const char*>(data), len));
  }
  return static_cast<int>(len);
}

int QelVDevice::SendDelayData(int ms) {
  std::shared_ptr<SerialLine> line = Line();
  if (line) {
    // The line places the pause between its queued writes; without a line the calling thread
    // itself sleeps, and zero or negative delays do nothing.
    line->Pause(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}

int QelVDevice::SendDoData(int channel, char value) {
  std::shared_ptr<QelController> controller = controller_.lock();
  if (!controller) return -1;
  controller->SetDo(channel, value);
  return 0;
}

int QelVDevice::ReadDi(int channel) {
  std::shared_ptr<QelController> controller = controller_.lock();
  if (!controller) return -1;
  boost::posix_time::ptime changed;
  const int value = controller->TakeDi(this, channel, changed);
  std::lock_guard<std::mutex> lock(host_mutex_);
  // Stored even when TakeDi left no change time, so that the time of an earlier change does not
  // linger for this channel.
  di_changed_[channel] = changed;
  return value;
}

boost::posix_time::ptime QelVDevice::DiChangeTime(int channel) const {
  std::lock_guard<std::mutex> lock(host_mutex_);
  auto it = di_changed_.find(channel);
  return it == di_changed_.end() ? boost::posix_time::ptime() : it->second;
}

bool QelVDevice::DiChangesWaiting() const {
  std::shared_ptr<QelController> controller = controller_.lock();
  return controller && controller->DiChangesWaiting(this);
}

float QelVDevice::ReadAi(int channel) {
  std::shared_ptr<QelController> controller = controller_.lock();
  return controller ? controller->ReadAi(channel) : 0.0f;
}

std::string QelVDevice::Get_SP_Value(unsigned int, const std::string&) { return std::string(); }

bool QelVDevice::SaveCache(const std::string& key, const char* data, unsigned int len, unsigned int /*flags*/) {
  std::shared_ptr<QelController> controller = controller_.lock();
  if (!controller) return false;
  controller->cache().Put(key, std::string(data, len));
  return true;
}

bool QelVDevice::GetCacheValue(const std::string& key, std::string& value) {
  std::shared_ptr<QelController> controller = controller_.lock();
  if (!controller) return false;
  return controller->cache().Get(key, value);
}

bool QelVDevice::CheckAOReport(const std::string& name, float value) {
  NoteCall(fmt::format("CheckAOReport {} {}", name, value));
  std::lock_guard<std::mutex> lock(host_mutex_);
  auto it = ao_reported_.find(name);
  // Equality is exact, with no dead band: 21.5, 21.5, 21.6 give true, false, true. A NaN never
  // equals itself and so counts as changed each time.
  if (it != ao_reported_.end() && it->second == value) return false;
  ao_reported_[name] = value;
  alarm_changed_ = true;
  return true;
}

void QelVDevice::CheckThreshold(const std::string& name, const std::string& text, const float& value, int mode) {
  NoteCall(fmt::format("CheckThreshold {} '{}' {} {}", name, text, value, mode));
  std::lock_guard<std::mutex> lock(host_mutex_);
  auto limit = threshold_values_.find(name);
  if (limit == threshold_values_.end()) return;
  // Both comparisons include the limit, so with a limit of 30 a value of 30 raises the alarm in
  // either mode.
  threshold_alarms_[name] = mode == 1 ? value >= limit->second : value <= limit->second;
}

bool QelVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  NoteCall(fmt::format("DoBatchCheckThreshold {}", rules.size()));
  std::lock_guard<std::mutex> lock(host_mutex_);
  bool changed = false;
  for (const rule_value& rule : rules) {
    const bool active = rule.op == 0 ? rule.value >= rule.threshold : rule.value <= rule.threshold;
    const std::string& key = rule.alarm_id.empty() ? rule.signal_name : rule.alarm_id;
    auto it = rule_states_.find(key);
    // For op 0 and threshold 30, the values 29, 31, 32, 28 in successive batches give false, true,
    // false, true. Rules sharing a key share one state, so an active and an inactive one in the
    // same batch signal a change every time.
    if (it == rule_states_.end() ? active : it->second != active) changed = true;
    rule_states_[key] = active;
  }
  // The flag is only ever raised here; a batch without changes leaves an earlier signal standing.
  if (changed) alarm_changed_ = true;
  return changed;
}

void QelVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
  NoteCall(fmt::format("SaveDeviceHistory {}", len));
  if (std::shared_ptr<QelController> controller = controller_.lock()) controller->SaveHistory(data_id, data, len);
}

bool QelVDevice::CurrentData(int& code, std::vector<unsigned char>& block) const {
  std::lock_guard<std::mutex> lock(host_mutex_);
  // An empty block stands for no data, so a SendSP of length 0 also makes this return false, with
  // both outputs untouched.
  if (sp_data_.empty()) return false;
  code = sp_code_;
  block = sp_data_;
  return true;
}

bool QelVDevice::ThresholdAlarm(const std::string& name) const {
  std::lock_guard<std::mutex> lock(host_mutex_);
  auto it = threshold_alarms_.find(name);
  return it != threshold_alarms_.end() && it->second;
}

void QelVDevice::AttachLine(std::shared_ptr<SerialLine> line) {
  std::lock_guard<std::mutex> lock(host_mutex_);
  line_ = std::move(line);
}

// Runs the controller's virtual OnDeviceCall on the calling thread. Callers invoke it before
// taking host_mutex_, which is not recursive.
void QelVDevice::NoteCall(const std::string& call) const {
  if (std::shared_ptr<QelController> controller = controller_.lock()) controller->OnDeviceCall(data_id, call);
}

std::shared_ptr<SerialLine> QelVDevice::Line() const {
  std::lock_guard<std::mutex> lock(host_mutex_);
  // Returning a copy keeps the line alive for the caller even if AttachLine replaces it meanwhile.
  return line_;
}
