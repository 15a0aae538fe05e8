/*
 * Builds a fresh list on each call, holding one DoorTavoProvider that the returned vector alone
 * owns.
 */
#include "plugin/get_providers.h"

#include <utility>

#include "plugin/door_tavo_provider.h"

std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<DoorTavoProvider> provider = std::make_shared<DoorTavoProvider>();
  providers.push_back(std::shared_ptr<Provider>(std::move(provider)));
  return providers;
}
