// `make bench`: every benchmark of the system, each figure beside its
// reference, printed as one table and written as JSON.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "bench/results.h"
#include "bench/sections.h"
#include "store/database.h"
#include "tests/support/sync_counting_vfs.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory-child") return MemoryChild(argv[2], std::stoi(argv[3]));
  if (argc > 2) {
    std::cerr << "usage: " << argv[0] << " [RESULTS.json]" << std::endl;
    return 2;
  }
  // The sections work in temporary folders: the paths are fixed first.
  const std::string json = std::filesystem::absolute(argc == 2 ? argv[1] : "results.json").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // One line per connection opened would bury the table.
  store::database::set_open_report(nullptr);
  InstallSyncCountingVfs();

  Results results;
  std::cout << "doortavo benchmarks (" << std::thread::hardware_concurrency() << " cores)" << std::endl;
  StoreSection(results);
  ConcurrencySection(results);
  DecodeSection(results);
  MemorySection(results, self);
  CacheSection(results);
  RetentionSection(results);
  ClockSection(results);

  std::cout << "\n";
  results.PrintTable(std::cout);
  results.WriteJson(json);
  std::cout << "\nwritten to " << json << std::endl;
  return 0;
}
