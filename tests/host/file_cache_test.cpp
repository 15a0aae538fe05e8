// The persistent cache: what a restarted runner gives its devices back.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device_types/door/door_block_change.h"
#include "framework/qel_controller.h"
#include "framework/qel_vdevice.h"
#include "host/file_cache.h"
#include "tests/support/temp_dir.h"

namespace {

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FileCache, ValuesSurviveARestartByteForByte) {
  TempDir dir;
  const std::string block("\x11\x00\x00\x00\x01\x00\xe8\x07\x03\x05\x0e\x07\x09", 13);
  const std::string awkward("line\nbreak and blank\0end", 24);
  {
    FileCache cache(dir.File("cache"));
    EXPECT_TRUE(cache.load_error().empty());
    cache.Put("17", block);
    cache.Put("key with blanks\n", awkward);
    cache.Put("17", block + "x");  // the last value counts
  }
  FileCache again(dir.File("cache"));
  std::string value;
  ASSERT_TRUE(again.Get("17", value));
  EXPECT_EQ(value, block + "x");
  ASSERT_TRUE(again.Get("key with blanks\n", value));
  EXPECT_EQ(value, awkward);
  EXPECT_FALSE(again.Get("18", value));
  EXPECT_FALSE(std::filesystem::exists(dir.File("cache.tmp")));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each write replaces the file by rename (a new inode): a reader, or a crash,
// sees the old file or the new one, never a half-written one. A value the
// key already holds is not written again.
TEST(FileCache, WritesReplaceTheFileWholeAndOnlyWhenSomethingChanged) {
  TempDir dir;
  FileCache cache(dir.File("cache"));
  cache.Put("17", "a");
  const ino_t first = Inode(dir.File("cache"));
  ASSERT_NE(first, 0u);
  cache.Put("17", "a");
  EXPECT_EQ(Inode(dir.File("cache")), first);
  cache.Put("17", "b");
  EXPECT_NE(Inode(dir.File("cache")), first);

  // A temporary file left by a crash mid-write is ignored and overwritten.
  { std::ofstream(dir.File("cache.tmp")) << "torn"; }
  FileCache restarted(dir.File("cache"));
  std::string value;
  ASSERT_TRUE(restarted.Get("17", value));
  EXPECT_EQ(value, "b");
  restarted.Put("18", "c");
  EXPECT_FALSE(std::filesystem::exists(dir.File("cache.tmp")));
}

// With a write interval the file follows the values from the cache's own
// thread, at most once per interval, and gets what is pending at the end.
TEST(FileCache, WithAWriteIntervalTheFileIsWrittenInTheBackgroundAndAtTheEnd) {
  TempDir dir;
  const std::string path = dir.File("cache");
  auto stored = [&](std::string& value) { return FileCache(path).Get("17", value); };
  std::string value;
  {
    FileCache cache(path, std::chrono::minutes(1));
    cache.Put("17", "a");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(stored(value) && value == "a") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(value, "a");
    cache.Put("17", "b");
    ASSERT_TRUE(cache.Get("17", value));
    EXPECT_EQ(value, "b");
    ASSERT_TRUE(stored(value));
    EXPECT_EQ(value, "a");  // the interval has not passed
  }
  ASSERT_TRUE(stored(value));
  EXPECT_EQ(value, "b");
}

// A door's block as the runner's test of changes sees it: state bytes, then
// the time stamp of the round.
std::string DoorBlock(char door_state, char second) {
  return std::string("\x11\x00\x00\x00", 4) + door_state + std::string("\x00\xe8\x07\x03\x05\x0e\x07", 7) + second;
}

bool WaitForWrites(const FileCache& cache, int writes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cache.writes() < writes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cache.writes() >= writes;
}

// With the runner's test of changes, a door that only stamps a new time at
// every round leaves the file alone until the interval has passed, while a
// change of its state is written at once; a clean stop writes the last
// time stamps.
TEST(FileCache, ATimeStampWaitsForTheIntervalAndAStateChangeDoesNot) {
  TempDir dir;
  const std::string path = dir.File("cache");
  auto stored = [&] {
    std::string value;
    FileCache(path).Get("17", value);
    return value;
  };
  {
    FileCache cache(path, std::chrono::minutes(1), qelhost::DoorBlockChangeTest({"17"}));
    cache.Put("17", DoorBlock(0, 1));  // a key the file does not hold yet
    ASSERT_TRUE(WaitForWrites(cache, 1));
    for (char second = 2; second < 30; ++second) cache.Put("17", DoorBlock(0, second));
    cache.Put("18", "other");
    ASSERT_TRUE(WaitForWrites(cache, 2));
    EXPECT_EQ(stored(), DoorBlock(0, 29)) << "written along with the new key";
    for (char second = 30; second < 60; ++second) cache.Put("17", DoorBlock(0, second));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cache.writes(), 2) << "time stamps alone wait for the interval";
    EXPECT_EQ(stored(), DoorBlock(0, 29));

    cache.Put("17", DoorBlock(1, 60));  // the door opens
    ASSERT_TRUE(WaitForWrites(cache, 3));
    EXPECT_EQ(stored(), DoorBlock(1, 60));
    cache.Put("17", DoorBlock(1, 61));
  }
  EXPECT_EQ(stored(), DoorBlock(1, 61));
}

TEST(FileCache, TheDoorBlockTestLooksOnlyAtStateBytesOfDoorKeys) {
  const FileCache::ChangeTest significant = qelhost::DoorBlockChangeTest({"17", "17:door_status"});
  const struct {
    const char* name;
    std::string key;
    std::string before;
    std::string after;
    bool expected;
  } cases[] = {
      {"time only", "17", DoorBlock(0, 1), DoorBlock(0, 2), false},
      {"time only, other door key", "17:door_status", DoorBlock(0, 1), DoorBlock(0, 2), false},
      {"door state", "17", DoorBlock(0, 1), DoorBlock(1, 1), true},
      {"poll state", "17", DoorBlock(0, 1), "\x11\x00\x00\x00\x00\x01" + DoorBlock(0, 1).substr(6), true},
      {"data id", "17", DoorBlock(0, 1), "\x12" + DoorBlock(0, 1).substr(1), true},
      {"not a door key", "18", DoorBlock(0, 1), DoorBlock(0, 2), true},
      {"not a door block", "17", DoorBlock(0, 1), DoorBlock(0, 2) + "x", true},
      {"short values", "17", "ab", "ac", true},
  };
  for (const auto& c : cases) EXPECT_EQ(significant(c.key, c.before, c.after), c.expected) << c.name;
}

TEST(FileCache, AFileItDidNotWriteIsSetAsideAndTheCacheStartsEmpty) {
  TempDir dir;
  { std::ofstream(dir.File("cache")) << "3137 1100\nnot an entry\n"; }
  FileCache cache(dir.File("cache"));
  EXPECT_NE(cache.load_error().find("line 2"), std::string::npos) << cache.load_error();
  std::string value;
  EXPECT_FALSE(cache.Get("17", value));
  EXPECT_TRUE(std::filesystem::exists(dir.File("cache.bad")));
  cache.Put("17", "new");
  EXPECT_TRUE(FileCache(dir.File("cache")).Get("17", value));
}

TEST(FileCache, AFailingWriteKeepsTheValueAndIsReportedNotThrown) {
  TempDir dir;
  FileCache cache(dir.File("missing-folder/cache"));
  EXPECT_NO_THROW(cache.Put("17", "block"));
  EXPECT_NE(cache.write_error().find("missing-folder/cache.tmp"), std::string::npos) << cache.write_error();
  std::string value;
  ASSERT_TRUE(cache.Get("17", value));
  EXPECT_EQ(value, "block");
  // Once the folder is there the next Put writes everything, also the same
  // value again.
  std::filesystem::create_directory(dir.File("missing-folder"));
  cache.Put("17", "block");
  EXPECT_TRUE(cache.write_error().empty());
  EXPECT_TRUE(FileCache(dir.File("missing-folder/cache")).Get("17", value));
}

// What a device publishes is cached under its decimal data id, where the
// door device looks at initialisation.
TEST(FileCache, APublishedBlockIsFoundUnderTheDataIdAfterARestart) {
  TempDir dir;
  const unsigned char block[3] = {1, 2, 3};
  {
    auto controller = std::make_shared<QelController>(std::make_shared<FileCache>(dir.File("cache")));
    struct Device : QelVDevice {
      bool LoadFromCache(const unsigned char*, int) override { return false; }
    } device;
    device.Init(controller, 17, Json::Value());
    device.SendSP(5001, block, 3, false);
  }
  QelController restarted(std::make_shared<FileCache>(dir.File("cache")));
  std::string value;
  ASSERT_TRUE(restarted.cache().Get("17", value));
  EXPECT_EQ(value, std::string("\x01\x02\x03", 3));
}

}  // namespace
