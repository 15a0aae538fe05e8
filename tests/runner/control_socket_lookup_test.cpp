// `qelhost ctl` finds a runner's socket in a configuration the runner would
// refuse now: only the one key is read, as far as the file allows.
#include "runner/control_socket_lookup.h"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

// Each case writes its text to a file, passes the path to FindControlSocket and compares the three
// strings that come back: socket, note and error. A file that parses gives its socket without a
// note, or the error that none is set, and gets no fallback path. One that is refused or damaged
// still gives its socket if that key can be read, and a note says what was wrong. Failing that, a
// fixed default path comes back, again with a note and no error.
TEST(ControlSocketLookup, ReadsTheSocketFromAsMuchOfTheFileAsItCan) {
  TempDir dir;
  // A valid file with `socket` ("" for none).
  auto valid = [](const std::string& socket) {
    // An empty argument leaves the whole key out, so the lookup meets a missing key and not an
    // empty text.
    return std::string(R"({"data_dir": "/var/lib/q", "plugins": ["doortavo.so"], )") +
           (socket.empty() ? "" : R"("control_socket": ")" + socket + R"(", )") +
           R"("ports": [{"device": "/dev/ttyUSB0", "devices": [{"type": "doortavo", "data_id": 1}]}]})";
  };
  const struct {
    const char* name;
    std::string text;  // empty: no file
    std::string socket;
    std::string note;  // a part of it; empty: none
    std::string error;
  } cases[] = {
      {"valid", valid("/run/q/q.sock"), "/run/q/q.sock", "", ""},
      {"valid, a relative socket", valid("q.sock"), "q.sock", "", ""},
      {"valid, no socket", valid(""), "", "", "control_socket: not set"},
      {"an unknown key", R"({"data_dir": "/d", "control_socket": "/run/q/q.sock", "ports": [], "prots": 1})",
       "/run/q/q.sock", "prots", ""},
      {"cut short", R"({"data_dir": "/d", "control_socket": "/run/q/\u0071.sock", "ports": [{"dev)", "/run/q/q.sock",
       "not valid JSON", ""},
      {"a comma missing", R"({"control_socket": "/run/q/q.sock" "data_dir": "/d"})", "/run/q/q.sock", "not valid JSON",
       ""},
      {"not JSON, no socket", "data_dir = /d\n", "/run/qelhost/qelhost.sock", "no control_socket could be read", ""},
      {"JSON, a socket that is no text", R"({"control_socket": 7})", "/run/qelhost/qelhost.sock",
       "no control_socket could be read", ""},
      {"no file", "", "/run/qelhost/qelhost.sock", "cannot be read; trying the installed service's socket", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own path; with a shared one, "no file" would find the
    // previous case's text.
    const std::string path = dir.File("site" + std::to_string(n++) + ".json");
    if (!c.text.empty()) std::ofstream(path) << c.text;
    const qelhost::ControlSocketLookup found = qelhost::FindControlSocket(path);
    EXPECT_EQ(found.socket, c.socket);
    if (c.note.empty()) {
      EXPECT_EQ(found.note, "");
    } else {
      EXPECT_THAT(found.note, HasSubstr(c.note));
      EXPECT_THAT(found.note, HasSubstr(path));
    }
    if (c.error.empty()) {
      EXPECT_EQ(found.error, "");
    } else {
      EXPECT_EQ(found.error, path + ": " + c.error);
    }
  }
}

}  // namespace
