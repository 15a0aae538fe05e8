// The files the runner makes hold card numbers: the data folder is 0750,
// the database, its -wal and -shm and the cache are 0640, whatever the
// umask it was started with.
#include <sys/stat.h>

#include <string>

#include "tests/e2e/end_to_end.h"

namespace {

using e2e::EndToEnd;
using qelhost::WaitFor;

unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(EndToEnd, FilesAreMadePrivateWhateverTheUmask) {
  StartSim();
  WriteConfig(0);
  const mode_t old = ::umask(0);
  StartRunner();
  ::umask(old);
  const std::string data = bench_->data_dir();
  // A stored swipe: the device's connection has the -wal and -shm open.
  ASSERT_TRUE(Sim("swipe 0 1234567")["ok"].asBool());
  ASSERT_TRUE(WaitFor([&] { return !bench_->Events().empty(); }, 10000));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const char* name : {"/QelDevice.db-wal", "/QelDevice.db-shm", "/qelhost.cache"}) {
          if (Mode(data + name) == 0) return false;
        }
        return true;
      },
      10000));
  EXPECT_EQ(Mode(data), 0750u);
  for (const char* name : {"/QelDevice.db", "/QelDevice.db-wal", "/QelDevice.db-shm", "/qelhost.cache"}) {
    EXPECT_EQ(Mode(data + name), 0640u) << name;
  }
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
