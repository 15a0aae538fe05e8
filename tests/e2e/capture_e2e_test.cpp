// A capture file that cannot be written, end to end: said once in the log
// with its cause, counted in `ctl status`, and resumed in a fresh file.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/compact_json.h"
#include "tests/e2e/end_to_end.h"

namespace {

class Capture : public e2e::EndToEnd {};

TEST_F(Capture, ACaptureThatCannotBeWrittenIsSaidCountedShownAndResumed) {
  StartSim();
  WriteConfig(0);
  const std::string capture = dir_ + "/bus.pcap";
  // A file that takes no byte, like one on a full file system.
  ASSERT_EQ(::symlink("/dev/full", capture.c_str()), 0);
  StartRunner({"--capture", capture});
  auto state = [&] {
    const Json::Value devices = Status()["devices"];
    return devices[0]["captures"][0];
  };
  ASSERT_TRUE(Until([&] { return state()["lost_units"].asUInt64() > 0; }, 20000)) << CompactJson(state());
  Json::Value c = state();
  EXPECT_EQ(c["file"].asString(), capture);
  EXPECT_EQ(c["failures"].asUInt64(), 1u);
  EXPECT_NE(c["last_error"].asString().find("No space left on device"), std::string::npos)
      << c["last_error"].asString();
  std::string out;
  ASSERT_EQ(CtlCli({"status"}, out), 0);
  EXPECT_NE(out.find("capture " + capture + ": "), std::string::npos) << out;
  // The retry moves the failed file aside and starts a fresh one.
  ASSERT_TRUE(Until([&] { return state()["state"].asString() == "ok"; }, 20000)) << CompactJson(state());
  ASSERT_TRUE(Until([&] { return std::filesystem::file_size(capture) > 24; }, 20000));
  EXPECT_TRUE(std::filesystem::is_symlink(capture + ".1"));
  EXPECT_EQ(StopRunner(), 0);
  const std::string log = e2e::ReadFile(bench_->runner_log());
  std::size_t said = 0;
  for (std::size_t at = log.find("No space left on device"); at != std::string::npos;
       at = log.find("No space left on device", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_NE(log.find("capture " + capture + ": written again"), std::string::npos) << log;
}

}  // namespace
