/*
 * Runs a shell command to its end while gathering its output, and splits text into lines.
 */
#include "tests/support/shell_command.h"

#include <cstdio>
#include <sstream>

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\nb\n" gives "a" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
