#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/provider.h"

namespace qelhost {

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The loaded plug-ins and their providers. Loading a plug-in runs its static
// initialisation in this process (a door plug-in registers its event table's
// schema then). Every device made here must be deleted before the set goes:
// its code lives in the plug-in, which the destructor unloads.
class PluginSet {
 public:
  PluginSet() = default;
  ~PluginSet();
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // dlopen(RTLD_NOW), then get_providers. A bare file name is looked up in
  // the plug-in folder (see PluginPath). Throws PluginError naming the file.
  void Load(const std::string& name);

  // A new device for `type` from the first serial-port provider whose device
  // reports that type; null when none does. The caller owns the device.
  QelSPDevice* Create(const std::string& type) const;

  // Every type the providers make, for messages.
  std::vector<std::string> Types() const;

 private:
  struct Plugin {
    std::string path;
    void* handle = nullptr;
    std::vector<std::shared_ptr<Provider>> providers;
  };
  std::vector<Plugin> plugins_;
};

}  // namespace qelhost
