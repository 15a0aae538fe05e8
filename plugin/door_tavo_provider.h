/*
 * Declares a provider without data members that creates devices on request.
 */
#pragma once

#include "framework/provider.h"

class DoorTavoProvider : public QelSPDeviceProvider {
 public:
  ~DoorTavoProvider() override {}
  QelSPDevice* create() const override;
};
