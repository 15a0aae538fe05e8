// The persistent cache: what a restarted runner gives its devices back.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
