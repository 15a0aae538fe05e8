#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell_command.h"

// Runs `f` and returns what it printed on standard output, line by line.
template <typename F>
std::vector<std::string> Printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return Lines(testing::internal::GetCapturedStdout());
}
