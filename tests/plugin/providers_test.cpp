#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <json/value.h>

#include "door/door_tavo.h"
#include "framework/provider.h"
#include "plugin/door_tavo_provider.h"
#include "plugin/get_providers.h"
#include "tests/support/door_probe.h"
#include "tests/support/temp_dir.h"

namespace {

// The host deletes devices and drops providers through its base pointers.
static_assert(std::has_virtual_destructor_v<VDeviceInterface>);
static_assert(std::has_virtual_destructor_v<Provider>);
static_assert(std::is_abstract_v<QelSPDeviceProvider>);
static_assert(std::is_base_of_v<QelSPDevice, DoorTavo>);

// The entry has the type the host looks it up as.
static_assert(std::is_same_v<decltype(&get_providers), GetProvidersFn>);

TEST(Providers, GetProvidersHandsOverOneFreshDoorProvider) {
  std::vector<std::shared_ptr<Provider>> providers = get_providers();
  ASSERT_EQ(providers.size(), 1u);
  ASSERT_TRUE(providers[0]);
  const Provider& provider = *providers[0];
  EXPECT_EQ(typeid(provider), typeid(DoorTavoProvider));
  EXPECT_EQ(providers[0].use_count(), 1);  // the plug-in keeps no copy

  std::vector<std::shared_ptr<Provider>> again = get_providers();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].get(), providers[0].get());
}

TEST(Providers, EachCreateMakesAnIndependentDoorDevice) {
  TempDir dir;
  std::shared_ptr<Provider> provider = get_providers().at(0);
  auto* factory = dynamic_cast<QelSPDeviceProvider*>(provider.get());
  ASSERT_NE(factory, nullptr);

  std::unique_ptr<QelSPDevice> first(factory->create());
  std::unique_ptr<QelSPDevice> second(factory->create());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(dynamic_cast<DoorTavo*>(first.get()), nullptr);
  EXPECT_EQ(first->DeviceType(), "doortavo");

  // Nothing is read or sent until the host initialises a device.
  EXPECT_EQ(first->DataId(), 0u);
  auto controller = std::make_shared<QelController>();
  first->Init(controller, 17, Json::Value());
  EXPECT_EQ(first->DataId(), 17u);
  EXPECT_EQ(second->DataId(), 0u);
  first->RoundDone();
  QelController::Publication published;
  EXPECT_TRUE(controller->LastPublication(17, published));
  EXPECT_FALSE(controller->LastPublication(0, published));
}

TEST(Providers, ADeviceOutlivesItsProviderAndTheVector) {
  TempDir dir;
  VDeviceInterface* device = nullptr;
  {
    std::vector<std::shared_ptr<Provider>> providers = get_providers();
    std::weak_ptr<Provider> watch = providers[0];
    device = static_cast<QelSPDeviceProvider&>(*providers[0]).create();
    providers.clear();
    EXPECT_TRUE(watch.expired());
  }
  auto controller = std::make_shared<QelController>();
  auto* door = dynamic_cast<DoorTavo*>(device);
  ASSERT_NE(door, nullptr);
  Json::Value settings;
  settings["appSetting"]["doorId"] = 5;
  door->Init(controller, 23, settings);
  door->RoundDone();
  QelController::Publication published;
  ASSERT_TRUE(controller->LastPublication(23, published));
  EXPECT_EQ(published.code, 5001);
  EXPECT_EQ(published.block.size(), 13u);
  delete device;
}

TEST(Providers, DeletingThroughTheHostBaseRunsTheDoorDestructor) {
  TempDir dir;
  auto* probe = new DoorProbe();
  std::weak_ptr<store::database> db = probe->db_;
  ASSERT_FALSE(db.expired());
  VDeviceInterface* base = probe;
  delete base;
  // The database object goes with the door's own members.
  EXPECT_TRUE(db.expired());

  // And a provider's device through the framework's root (the sanitizer
  // builds see a mismatched or partial delete as an error or a leak).
  std::shared_ptr<Provider> provider = get_providers().at(0);
  VDeviceInterface* made = static_cast<QelSPDeviceProvider&>(*provider).create();
  delete made;
}

}  // namespace
