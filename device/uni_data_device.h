#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <json/value.h>

#include "device/plugin_clock.h"
#include "framework/ttime.h"

// A device whose whole published state is one fixed-size block `Data`,
// published with block-type code `DataId`. `Data` is a plain record with a
// 32-bit `data_id` field and a 7-byte `time` field.
template <typename Data, typename Base, int DataId>
class UniDataDevice : public Base {
 public:
  UniDataDevice() : Base() {
    b_mode_ = 1;
    std::memset(&data_, 0, sizeof data_);
  }
  ~UniDataDevice() override {}

  using Base::LoadFromCache;

  bool LoadFromCache(const unsigned char* data, int len) override {
    if (len != static_cast<int>(sizeof(Data))) return false;
    std::memcpy(&data_, data, sizeof(Data));
    this->data_ready_ = true;
    this->RoundDone();
    return true;
  }

  void RoundDone() override {
    if (!this->data_ready_) this->data_ready_ = true;
    this->last_round_time_ = PluginClock::NowSecond();
    const ttime_t packed = get_ttime(this->last_round_time_);
    std::memcpy(data_.time, packed.data(), sizeof data_.time);
    this->SendSP(DataId, reinterpret_cast<const unsigned char*>(&data_), sizeof(Data), false);
    this->Reset();
    this->round_flag_ = 1;
    this->alarm_changed_ = false;
    RunCheckThreshold();
    for (const std::string& name : this->ao_names_) {
      auto it = this->ao_values_.find(name);
      if (it == this->ao_values_.end()) continue;
      const float v = it->second;
      if (this->CheckAOReport(name, v)) this->alarm_changed_ = true;
      this->CheckThreshold(name, "", v, 1);
    }
    // Printed on purpose, like the "InitSetting", "here 1", "here 2",
    // "here <key>" and "mobile:" lines of InitSetting and the "... is
    // missing" ones: log readers of the daemon rely on these exact lines.
    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->rule_values_)) this->alarm_changed_ = true;
    this->SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&data_), sizeof(Data));
    this->rule_values_.clear();
  }

  int InitSetting(const Json::Value& settings) override {
    data_.data_id = this->data_id;
    const Json::Value& app = settings["appSetting"];
    if (!app.isNull() && app.isObject() && !app["b_mode"].isNull()) {
      b_mode_ = std::atoi(app["b_mode"].asString().c_str());
      std::cout << "InitSetting " << static_cast<unsigned int>(data_.data_id) << " b_mode_:" << b_mode_ << std::endl;
    }
    if (b_mode_ == 3) {
      // Trace lines, printed on purpose (see RoundDone).
      std::cout << "here 1" << std::endl;
      const Json::Value& thresholds = settings["thresholdSetting"];
      if (!thresholds.isNull()) {
        std::cout << "here 2" << std::endl;
        // Only an object has named members; any other value has none to read
        // (the JSON library would refuse to list them and throw).
        const Json::Value::Members keys = thresholds.isObject() ? thresholds.getMemberNames() : Json::Value::Members();
        for (const std::string& k : keys) {
          std::cout << "here " << k << std::endl;
          const Json::Value& entry = thresholds[k];
          if (!entry.isObject()) continue;
          if (Present(entry, "SignalName")) signal_names_[k] = entry["SignalName"].asString();
          std::string s;
          AppendField(entry, "NMAlarmID", " NMAlarmID is missing", s);
          AppendField(entry, "ID", " ID is missing", s);
          AppendField(entry, "SignalNumber", " SignalNumber is missing", s);
          std::cout << "mobile:" << k << ":" << s << " level:" << this->threshold_levels_[k]
                    << " value:" << this->threshold_values_[k] << std::endl;
          alarm_ids_[k] = s;
        }
      }
    }
    return Base::InitSetting(settings);
  }

  virtual void RunCheckThreshold() {}

 protected:
  Data data_;
  std::int32_t b_mode_;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

 private:
  static bool Present(const Json::Value& object, const char* key) {
    return object.isMember(key) && !object[key].isNull();
  }
  void AppendField(const Json::Value& entry, const char* key, const char* missing, std::string& s) const {
    if (Present(entry, key)) {
      s += entry[key].asString();
    } else {
      std::cout << this->data_id << missing << std::endl;
    }
    s += ";";
  }
};
