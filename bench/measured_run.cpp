// Runs a command with its standard output to /dev/null and writes its wall
// time in ms and its peak RSS in KiB to a file:
//   measured_run RESULT_FILE COMMAND [ARGS...]
// A process's peak RSS counts the process it was started from as well (the
// kernel keeps the high-water mark across exec), so the benchmarks start
// what they measure from this small program, not from themselves.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  const double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  std::fprintf(out, "%.3f %ld\n", ms, usage.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
