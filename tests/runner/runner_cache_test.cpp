// The runner's cache: blocks persist, a device's store health does not.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/file_cache.h"
#include "runner/runner_cache.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::RunnerCache;

TEST(RunnerCache, StoreHealthStaysInMemoryAndBlocksReachTheFile) {
  TempDir dir;
  {
    // The inner scope destroys the cache, and with it the sole owner of the FileCache, before the
    // same path is opened again below.
    RunnerCache cache(std::make_shared<FileCache>(dir.File("qelhost.cache")));
    cache.Put("17", "block");
    cache.Put("17:store_health", "{\"records_refused\":3}");
    cache.Put("17:door_status", "door");
    std::string value;
    ASSERT_TRUE(cache.Get("17:store_health", value));
    EXPECT_EQ(value, "{\"records_refused\":3}");
    ASSERT_TRUE(cache.Get("17", value));
    EXPECT_EQ(value, "block");
  }
  // What the next start finds in the file.
  FileCache reloaded(dir.File("qelhost.cache"));
  std::string value;
  EXPECT_TRUE(reloaded.Get("17", value));
  EXPECT_TRUE(reloaded.Get("17:door_status", value));
  // The value was readable through the cache above, so its absence here shows that Put kept it
  // from the file.
  EXPECT_FALSE(reloaded.Get("17:store_health", value));
}

TEST(RunnerCache, OnlyTheKeySuffixDecides) {
  // The colon is part of the suffix and must be followed by store_health at the very end: an empty
  // id still matches, while a bare store_health or a trailing :x does not.
  const struct {
    const char* key;
    bool in_memory;
  } cases[] = {
      {"17:store_health", true},    {":store_health", true},   {"store_health", false},
      {"17:store_health:x", false}, {"17:door_status", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnerCache::KeptInMemory(c.key), c.in_memory) << c.key;
}

}  // namespace
