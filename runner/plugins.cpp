/*
 * Loads device plug-ins from shared libraries and makes serial-port devices from their providers.
 * Load appends each library with its providers to plugins_; Create and Types walk that list in
 * load order, and the destructor unwinds it backwards.
 */
#include "runner/plugins.h"

#include <dlfcn.h>

#include "runner/install_paths.h"

namespace qelhost {

PluginSet::~PluginSet() {
  // Providers first: their code is in the library.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    it->providers.clear();
    dlclose(it->handle);
  }
}

void PluginSet::Load(const std::string& name) {
  const std::string path = PluginPath(name, ExecutableDir());
  // Clears any older error, so the text read below belongs to this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw PluginError("cannot load plug-in " + path + ": " + (error ? error : "unknown error"));
  }
  void* symbol = dlsym(handle, kGetProvidersSymbol);
  if (symbol == nullptr) {
    // The handle is not in plugins_ yet, so the destructor would never close it.
    dlclose(handle);
    throw PluginError("plug-in " + path + " has no " + kGetProvidersSymbol);
  }
  Plugin plugin;
  plugin.path = path;
  plugin.handle = handle;
  try {
    plugin.providers = reinterpret_cast<GetProvidersFn>(symbol)();
  } catch (const std::exception& e) {
    dlclose(handle);
    throw PluginError("plug-in " + path + ": get_providers failed: " + e.what());
  }
  // Loading one file twice gives two entries; dlopen counts references, so each entry's dlclose is
  // balanced.
  plugins_.push_back(std::move(plugin));
}

QelSPDevice* PluginSet::Create(const std::string& type) const {
  for (const Plugin& plugin : plugins_) {
    for (const std::shared_ptr<Provider>& provider : plugin.providers) {
      // Null for a provider of another kind, which is skipped.
      auto* serial = dynamic_cast<const QelSPDeviceProvider*>(provider.get());
      if (serial == nullptr) continue;
      // A provider says what it makes only through its devices.
      QelSPDevice* device = serial->create();
      if (device != nullptr && (device->DeviceType() == type || device->IsSupportDevice(type))) return device;
      delete device;
    }
  }
  return nullptr;
}

std::vector<std::string> PluginSet::Types() const {
  std::vector<std::string> types;
  for (const Plugin& plugin : plugins_) {
    for (const std::shared_ptr<Provider>& provider : plugin.providers) {
      auto* serial = dynamic_cast<const QelSPDeviceProvider*>(provider.get());
      if (serial == nullptr) continue;
      // A throwaway device, deleted at the end of each pass.
      std::unique_ptr<QelSPDevice> device(serial->create());
      // Duplicates stay, and a type accepted only through IsSupportDevice is not listed though
      // Create can serve it.
      if (device) types.push_back(device->DeviceType());
    }
  }
  return types;
}

}  // namespace qelhost
