#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/sim_bench.h"
#include "demo/subprocess.h"

// A fresh folder under /tmp (short, for the socket paths) with the demo's
// bench in it; the runner, the simulator and the environment a test set
// for the runner are undone after each test, and the folder is kept with
// the runner's log shown when the test failed.
class BenchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelhost-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bench_ = std::make_unique<qelhost::SimBench>(dir_);
  }

  void TearDown() override {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "JOURNAL_STREAM"}) unsetenv(name);
    runner_.reset();
    bench_->StopSimulator();
    if (HasFailure()) {
      std::cerr << "runner log:\n" << ReadFile(bench_->runner_log()) << "files kept in " << dir_ << std::endl;
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::unique_ptr<qelhost::SimBench> bench_;
  std::unique_ptr<qelhost::Subprocess> runner_;
};
