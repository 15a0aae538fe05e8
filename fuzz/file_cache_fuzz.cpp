// Arbitrary bytes as the cache file a host finds at start. Whatever the
// file holds: no crash; a file that loads stays where it is, and what the
// cache then writes loads back without error; a file that does not load is
// set aside as "<path>.bad", byte for byte, and the cache starts empty.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/file_cache.h"

namespace {

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "doortavo-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::string path = folder.path + "/qelhost.cache";
  const std::string aside = path + ".bad";
  std::filesystem::remove(path);
  std::filesystem::remove(aside);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  FileCache cache(path);
  std::string value;
  if (cache.load_error().empty()) {
    if (std::filesystem::exists(aside) || Contents(path) != bytes) std::abort();
    cache.Put("17", std::string("\x11\0\0\0\xff\xff", 6));
    if (!cache.write_error().empty()) std::abort();
    FileCache again(path);
    if (!again.load_error().empty() || !again.Get("17", value) || value.size() != 6) std::abort();
  } else {
    if (std::filesystem::exists(path) || Contents(aside) != bytes) std::abort();
    if (cache.Get("17", value) || cache.Get("", value)) std::abort();
  }
  return 0;
}
