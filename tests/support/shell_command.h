#pragma once

#include <string>
#include <vector>

// The standard output of `command`, run by the shell; *status gets its exit
// status as pclose gives it (-1 when it could not be started).
std::string RunCommand(const std::string& command, int* status);

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);
