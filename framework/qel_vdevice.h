#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "framework/qel_controller.h"
#include "framework/rule_value.h"
#include "framework/serial_line.h"
#include "framework/vdevice_interface.h"

// The daemon's virtual device: settings, cache, data publication,
// thresholds, history and I/O. Virtual operations continue the slot order of
// VDeviceInterface.
class QelVDevice : public VDeviceInterface {
 public:
  QelVDevice();
  ~QelVDevice() override;

  using VDeviceInterface::LoadFromCache;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& written) override;

  // Ends a round: records its time (local, microseconds) in last_round_time_.
  virtual void Reset();
  // Initialises a child device of `parent` (the host's own use).
  virtual int InitV(QelVDevice* parent, unsigned int id, const Json::Value& settings);
  // Binds the device to its controller, sets `data_id`, then calls
  // InitSetting with the settings.
  virtual int Init(std::weak_ptr<QelController> controller, unsigned int id, const Json::Value& settings);
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<QelVDevice> GetChildVDevice(unsigned int /*id*/) { return {}; }
  virtual std::vector<std::shared_ptr<QelVDevice>> GetAllChildVDevices() { return {}; }
  // Takes the block as the device's current data and caches it under the
  // decimal data id, so that a restarted host can restore it.
  virtual int SendSP(int code, const unsigned char* data, unsigned int len, bool force);
  virtual int SendDelayData(int ms);
  virtual int SendDoData(int channel, char value);
  // Each call gives the next change of the input this device has not seen
  // yet, in order, then its current value (see QelController::TakeDi).
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual std::string Get_SP_Value(unsigned int index, const std::string& name);

  bool SaveCache(const std::string& key, const char* data, unsigned int len, unsigned int flags);
  bool GetCacheValue(const std::string& key, std::string& value);
  // True when `value` differs from the last value reported for `name`, or
  // none was reported yet; sets alarm_changed_ then.
  bool CheckAOReport(const std::string& name, float value);
  // Compares `value` with threshold_values_[name]; mode 1: alarm when the
  // value is at or above it, any other mode: at or below it. Remembers the
  // alarm state per name (see ThresholdAlarm); a name without a threshold
  // value is not judged.
  void CheckThreshold(const std::string& name, const std::string& text, const float& value, int mode);
  // True when any rule's active state (see rule_value) differs from the one
  // last seen for its alarm id, or its signal name when the id is empty; a
  // rule not seen before counts as inactive. Sets alarm_changed_ then.
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  // Hands the block to the controller's history.
  void SaveDeviceHistory(const unsigned char* data, unsigned int len);

  template <typename... Args>
  void InfoLog(const char* format, const Args&... args) {
    if (std::shared_ptr<QelController> controller = controller_.lock()) controller->InfoLog(format, args...);
  }

  // Host-side queries, not part of what a plug-in relies on.
  bool CurrentData(int& code, std::vector<unsigned char>& block) const;
  bool ThresholdAlarm(const std::string& name) const;
  void AttachLine(std::shared_ptr<SerialLine> line);
  std::shared_ptr<SerialLine> Line() const;
  // When the value the last ReadDi(channel) gave came, if it was a change
  // kept for this device; not_a_date_time when it was the current value.
  boost::posix_time::ptime DiChangeTime(int channel) const;
  // Whether an input this device reads has changes it has not been given.
  bool DiChangesWaiting() const;

  std::int16_t round_flag_ = 0;
  boost::posix_time::ptime last_round_time_;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  std::weak_ptr<QelController> controller_;
  bool alarm_changed_ = false;
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;

 protected:
  // Announces a framework service call to the controller (OnDeviceCall).
  void NoteCall(const std::string& call) const;

  mutable std::mutex host_mutex_;
  std::shared_ptr<SerialLine> line_;
  int sp_code_ = 0;
  std::vector<unsigned char> sp_data_;
  std::map<std::string, float> ao_reported_;
  std::map<std::string, bool> threshold_alarms_;
  std::map<std::string, bool> rule_states_;
  std::map<int, boost::posix_time::ptime> di_changed_;
};
