// Runs a fuzz target over stored inputs without libFuzzer, so the ordinary
// and sanitizer builds replay every committed corpus as a test. Arguments
// are files or directories (every regular file inside, in name order). All
// inputs are read before the first runs: a target may change directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool ReadInput(const std::filesystem::path& path, std::vector<std::pair<std::string, std::string>>& inputs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "replay: cannot read " << path.string() << "\n";
    return false;
  }
  inputs.emplace_back(path.string(), std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE|DIR...\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) {
      if (!ReadInput(arg, inputs)) return 2;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(arg)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (!ReadInput(file, inputs)) return 2;
    }
  }
  // An empty corpus would make the replay pass while guarding nothing.
  if (inputs.empty()) {
    std::cerr << "replay: no inputs found\n";
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& input : inputs) {
    // A buffer of exactly the input's size, as libFuzzer gives, so a read
    // past the end shows under AddressSanitizer.
    const std::vector<std::uint8_t> bytes(input.second.begin(), input.second.end());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::cout << "replay: " << inputs.size() << " inputs passed\n";
  return 0;
}
