#pragma once

#include <memory>
#include <vector>

#include "framework/qel_spdevice.h"

class Provider {
 public:
  Provider() {}
  virtual ~Provider() {}
};

class QelSPDeviceProvider : public Provider {
 public:
  ~QelSPDeviceProvider() override {}
  // A new device, owned by the caller; never null.
  virtual QelSPDevice* create() const = 0;
};

// The plug-in's exported entry, looked up by this plain name.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char kGetProvidersSymbol[] = "get_providers";
