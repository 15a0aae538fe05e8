#include "uplink/ack_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/private_file.h"

namespace uplink {
namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::int64_t ReadAckedId(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::size_t used = 0;
  long long id = -1;
  try {
    id = std::stoll(s, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  while (used < s.size() && (s[used] == '\n' || s[used] == ' ')) ++used;
  if (used == 0 || used != s.size() || id < 0) {
    throw std::runtime_error(path + ": expected the last acknowledged event id (a number), found \"" + s.substr(0, 40) +
                             "\"; remove the file to send the whole event table again");
  }
  return id;
}

void WriteAckedId(const std::string& path, std::int64_t id) {
  const std::string temp = path + ".tmp";
  const std::string text = std::to_string(id) + "\n";
  // Made afresh, so that it is private (it says how far the events went)
  // and a link or a file left at its name is neither followed nor reused.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) Fail(temp, "cannot be replaced");
  const int fd = OpenPrivateFile(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) Fail(temp, "cannot be created");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    ::unlink(temp.c_str());
    Fail(temp, "cannot be written");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) Fail(path, "cannot be replaced");
  // The rename itself is durable only once the folder is.
  const int dir = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace uplink
