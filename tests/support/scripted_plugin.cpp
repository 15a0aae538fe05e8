// A plug-in for runner tests that must not load doortavo.so (the unit tests
// hold the door's code already, and its schema would be registered twice):
// one device type, "scripted", that polls with one mark-parity byte and ends
// its exchange on the first byte it gets back. Its settings:
//   "reject": true   InitSetting throws, as a device that refuses its settings
#include <memory>
#include <stdexcept>
#include <vector>

#include "framework/provider.h"
#include "plugin/get_providers.h"

namespace {

class ScriptedDevice : public QelSPDevice {
 public:
  ScriptedDevice() {
    device_type_ = "scripted";
    baud_rate_ = 9600;
  }
  int InitSetting(const Json::Value& settings) override {
    if (settings["reject"].asBool()) throw std::runtime_error("\"reject\" is set");
    return 1;
  }
  using QelSPDevice::LoadFromCache;
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  int RefreshStatus() override {
    QelSPDevice::RefreshStatus();
    const unsigned char poll = 0x05;
    SendParityData(&poll, 1, PARITY_MARK);
    return 1;
  }
  int process(unsigned char* buf, unsigned int len) override {
    QelSPDevice::process(buf, len);
    Reset();  // the round is over
    return 0;
  }
};

class ScriptedProvider : public QelSPDeviceProvider {
 public:
  QelSPDevice* create() const override { return new ScriptedDevice(); }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() { return {std::make_shared<ScriptedProvider>()}; }
