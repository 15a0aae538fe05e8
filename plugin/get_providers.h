#pragma once

#include <memory>
#include <vector>

#include "framework/provider.h"

// Looked up by the daemon under this plain name, so it carries C linkage;
// both sides are C++ and agree on the returned type.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
