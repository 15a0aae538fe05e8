// The runner's configuration file: what it accepts, and naming what it does not.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/config.h"
#include "runner/config_checks.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::ConfigError;
using qelhost::ParseConfig;
using qelhost::RunnerConfig;

// Two tests share this text: the first reads each value back, and the last one relies on it having
// no "commands" key. The device path is absolute while the other paths are relative, so the first
// test can see which of them ResolvePaths changes.
const char kExample[] = R"({"data_dir": "var", "plugins": ["build/doortavo.so"], "control_socket": "var/qelhost.sock",
  "poll_interval_ms": 1000, "reply_timeout_ms": 1000,
  "ports": [{"device": "/dev/ttyUSB0", "devices": [{"type": "doortavo", "data_id": 17,
             "settings": {"appSetting": {"doorId": 5, "diId": 1}}}]}],
  "digital_inputs": {"0": 0}})";

TEST(RunnerConfig, TheExampleConfigurationReadsAsWritten) {
  RunnerConfig c = ParseConfig(kExample, "site.json");
  EXPECT_EQ(c.source, "site.json");
  EXPECT_EQ(c.data_dir, "var");
  EXPECT_EQ(c.plugins, std::vector<std::string>{"build/doortavo.so"});
  EXPECT_EQ(c.control_socket, "var/qelhost.sock");
  EXPECT_EQ(c.poll_interval_ms, 1000);
  EXPECT_EQ(c.reply_timeout_ms, 1000);
  // ASSERT stops the test here if the count is wrong, because the next lines index into the vector
  // and would otherwise read past its end.
  ASSERT_EQ(c.ports.size(), 1u);
  EXPECT_EQ(c.ports[0].device, "/dev/ttyUSB0");
  ASSERT_EQ(c.ports[0].devices.size(), 1u);
  EXPECT_EQ(c.ports[0].devices[0].type, "doortavo");
  EXPECT_EQ(c.ports[0].devices[0].data_id, 17u);
  EXPECT_EQ(c.ports[0].devices[0].settings["appSetting"]["doorId"].asInt(), 5);
  // The entry remembers its own place in the file as a key path, in the same form that error
  // messages use, such as "ports[0].devices[0].data_id: missing".
  EXPECT_EQ(c.ports[0].devices[0].where, "ports[0].devices[0]");
  // The JSON key "0" is text and comes back as the integer 0. The extra parentheses are needed
  // because the preprocessor would otherwise split the macro's arguments at the commas inside the
  // map's type and braces.
  EXPECT_EQ(c.digital_inputs, (std::map<int, int>{{0, 0}}));

  // ResolvePaths rewrites the object in place, so the checks of the values as written have to come
  // before it. "var" becomes "/site/var", while a path that is already absolute, like the serial
  // device, stays as it is.
  c.ResolvePaths("/site");
  EXPECT_EQ(c.data_dir, "/site/var");
  EXPECT_EQ(c.plugins[0], "/site/build/doortavo.so");
  EXPECT_EQ(c.control_socket, "/site/var/qelhost.sock");
  EXPECT_EQ(c.ports[0].device, "/dev/ttyUSB0");
}

// The first text leaves the optional keys out and pins their defaults. The second gives some of
// them values that differ from the defaults, so a key that was accepted but ignored would show up.
TEST(RunnerConfig, OptionalKeysHaveDefaults) {
  RunnerConfig c = ParseConfig(
      R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 4294967295}]}]})",
      "x.json");
  EXPECT_EQ(c.data_dir, "");  // no default: run and check refuse a file without one
  EXPECT_TRUE(c.control_socket.empty());
  EXPECT_EQ(c.poll_interval_ms, 1000);
  EXPECT_EQ(c.busy_poll_interval_ms, 5000);
  EXPECT_EQ(c.reply_timeout_ms, 1000);
  EXPECT_EQ(c.offline_poll_interval_s, 30);
  EXPECT_EQ(c.probe_timeout_ms, 300);
  // Zero can stand for "not set" without ambiguity, because a port that writes "reply_timeout_ms":
  // 0 itself is refused; the range starts at 1.
  EXPECT_EQ(c.ports[0].reply_timeout_ms, 0);  // the top-level one
  // Left-out settings read as an empty object, not as null, so code that looks up keys in them
  // needs no separate case.
  EXPECT_TRUE(c.ports[0].devices[0].settings.isObject());
  // 4294967295 is the largest 32-bit unsigned value and must survive the parse unchanged; one
  // more, 4294967296, is refused in the fault table below.
  EXPECT_EQ(c.ports[0].devices[0].data_id, 4294967295u);
  EXPECT_TRUE(c.digital_inputs.empty());
  EXPECT_EQ(c.journal_mode, "wal");
  EXPECT_EQ(c.cache_write_interval_s, 60);
  EXPECT_FALSE(c.clock_confirmed);

  RunnerConfig d = ParseConfig(
      R"({"plugins": ["p.so"], "journal_mode": "delete", "cache_write_interval_s": 5, "clock_confirmed": true,
          "busy_poll_interval_ms": 8000,
          "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}]})",
      "x.json");
  EXPECT_EQ(d.journal_mode, "delete");
  EXPECT_EQ(d.cache_write_interval_s, 5);
  EXPECT_TRUE(d.clock_confirmed);
  EXPECT_EQ(d.busy_poll_interval_ms, 8000);
}

// Parsing keeps the two levels apart: the first port holds its own 120, and the second stays at 0
// instead of receiving a copy of the top-level 800. Whoever uses a port's timeout has to fall back
// to the top-level value when it finds 0.
TEST(RunnerConfig, APortMayHaveItsOwnReplyTimeout) {
  RunnerConfig c = ParseConfig(R"({"plugins": ["p.so"], "reply_timeout_ms": 800, "offline_poll_interval_s": 5,
    "probe_timeout_ms": 150, "ports": [{"device": "/dev/ttyS1", "reply_timeout_ms": 120, "devices": [{"type": "t", "data_id": 1}]},
              {"device": "/dev/ttyS2", "devices": [{"type": "t", "data_id": 2}]}]})",
                               "x.json");
  EXPECT_EQ(c.reply_timeout_ms, 800);
  EXPECT_EQ(c.offline_poll_interval_s, 5);
  EXPECT_EQ(c.probe_timeout_ms, 150);
  EXPECT_EQ(c.ports[0].reply_timeout_ms, 120);
  EXPECT_EQ(c.ports[1].reply_timeout_ms, 0);
}

// One error per case, naming the file and the key at fault.
TEST(RunnerConfig, EveryFaultIsNamedWithItsKey) {
  // A bare member without the outer braces, so that cases can splice it into an object before or
  // after the key under test. The duplicate-port case cuts it by position: substr(10, size - 11)
  // skips the ten characters of "ports": [ with its quotes and drops the closing bracket, leaving
  // the one port object. Changing the start or end of this text breaks that cut.
  const std::string port = R"("ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}])";
  // Some texts hold two faults and so pin the order of the checks. The port with "baud" also has
  // an empty device list, yet the unknown key is reported; the port with a zero reply timeout has
  // an empty list too, and the timeout is reported. The two identical ports also repeat data id 1,
  // but the error must name the port. A missing list and an empty one give the same message, and a
  // key written twice counts as invalid JSON.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "site.json: not valid JSON"},
      {"[1]", "site.json: expected a JSON object at the top"},
      {R"({"plugins": ["p.so"], )" + port + R"(, "poll_intervall_ms": 5})",
       "site.json: poll_intervall_ms: unknown key"},
      {R"({)" + port + "}", "site.json: plugins: expected a list"},
      {R"({"plugins": [], )" + port + "}", "site.json: plugins: expected a list"},
      {R"({"plugins": [""], )" + port + "}", "site.json: plugins[0]: expected a non-empty text"},
      {R"({"plugins": ["p.so"]})", "site.json: ports: expected a list"},
      {R"({"plugins": ["p.so"], "data_dir": 3, )" + port + "}", "site.json: data_dir: expected a non-empty text"},
      {R"({"plugins": ["p.so"], "poll_interval_ms": "fast", )" + port + "}", "site.json: poll_interval_ms: expected"},
      {R"({"plugins": ["p.so"], "poll_interval_ms": -1, )" + port + "}", "poll_interval_ms: expected an integer"},
      {R"({"plugins": ["p.so"], "busy_poll_interval_ms": -1, )" + port + "}",
       "site.json: busy_poll_interval_ms: expected an integer from 0 to 3600000"},
      {R"({"plugins": ["p.so"], "reply_timeout_ms": 0, )" + port + "}", "reply_timeout_ms: expected an integer"},
      {R"({"plugins": ["p.so"], "reply_timeout_ms": 1.5, )" + port + "}", "reply_timeout_ms: expected an integer"},
      {R"({"plugins": ["p.so"], "probe_timeout_ms": 0, )" + port + "}",
       "site.json: probe_timeout_ms: expected an integer from 1 to 60000"},
      {R"({"plugins": ["p.so"], "offline_poll_interval_s": -1, )" + port + "}",
       "site.json: offline_poll_interval_s: expected an integer from 0 to 86400"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "reply_timeout_ms": 0, "devices": []}]})",
       "site.json: ports[0].reply_timeout_ms: expected an integer from 1 to 60000"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [], "baud": 9600}]})",
       "ports[0].baud: unknown key"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": []}]})",
       "ports[0].devices: expected a list of at least one device"},
      {R"({"plugins": ["p.so"], "ports": [{"devices": [{"type": "t", "data_id": 1}]}]})",
       "ports[0].device: expected a non-empty text"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t"}]}]})",
       "ports[0].devices[0].data_id: missing"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": -1}]}]})",
       "ports[0].devices[0].data_id: expected an integer from 0 to 4294967295"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 4294967296}]}]})",
       "ports[0].devices[0].data_id: expected an integer"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"data_id": 1}]}]})",
       "ports[0].devices[0].type: expected a non-empty text"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1, "settings": []}]}]})",
       "ports[0].devices[0].settings: expected an object"},
      {R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}, {"type": "t", "data_id": 1}]}]})",
       "ports[0].devices[1].data_id: data id 1 is used twice"},
      {R"({"plugins": ["p.so"], "ports": [)" + port.substr(10, port.size() - 11) + ", " +
           port.substr(10, port.size() - 11) + "]}",
       "ports[1].device: port listed twice"},
      {R"({"plugins": ["p.so"], )" + port + R"(, "digital_inputs": {"a": 1}})",
       "digital_inputs.a: the channel must be a number from 0"},
      {R"({"plugins": ["p.so"], )" + port + R"(, "digital_inputs": {"-1": 1}})", "digital_inputs.-1: the channel"},
      {R"({"plugins": ["p.so"], )" + port + R"(, "digital_inputs": {"0": "open"}})", "digital_inputs.0: expected"},
      {R"({"plugins": ["p.so"], )" + port + R"(, "plugins": ["q.so"]})", "site.json: not valid JSON"},
      // Modes that SQLite does not keep in the file would hold for the
      // runner's own connection only.
      {R"({"plugins": ["p.so"], "journal_mode": "truncate", )" + port + "}",
       R"(site.json: journal_mode: expected "wal" or "delete")"},
      {R"({"plugins": ["p.so"], "journal_mode": "WAL", )" + port + "}", "journal_mode: expected"},
      {R"({"plugins": ["p.so"], "cache_write_interval_s": 0, )" + port + "}",
       "cache_write_interval_s: expected an integer from 1 to 86400"},
      {R"({"plugins": )" + std::string(1100, '['), "site.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure's output, since the line number alone is the same for each
    // case in the loop.
    SCOPED_TRACE(c.text);
    try {
      ParseConfig(c.text, "site.json");
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      // The expected text may sit anywhere in the message, which lets a case leave out the file
      // name or the end of the sentence.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // rfind with position 0 can match only at the very start, so this is a "starts with" test:
      // the file name must lead even where the case's expected text omits it.
      EXPECT_EQ(std::string(e.what()).rfind("site.json: ", 0), 0u) << e.what();
    }
  }
}

// A port's line keys: its own capture file, its parity check, the kernel's
// RS-485 mode. Absent, a port is not captured on its own, checks parity
// by itself and leaves the RS-485 mode alone.
TEST(RunnerConfig, PortLineKeys) {
  // The keys go in front of "devices", so a non-empty argument must end with a comma and a space.
  // The lambda returns the port by value, which matters because the configuration it comes from is
  // destroyed on return.
  auto port = [](const std::string& keys) {
    RunnerConfig c = ParseConfig(R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", )" + keys +
                                     R"("devices": [{"type": "t", "data_id": 1}]}]})",
                                 "site.json");
    return c.ports.at(0);
  };
  qelhost::PortConfig plain = port("");
  // An empty path is how a port says that it has no capture of its own.
  EXPECT_TRUE(plain.capture.path.empty());
  EXPECT_EQ(plain.parity_check, TtyLine::ParityCheck::kAuto);
  EXPECT_FALSE(plain.rs485.enabled);

  // Capture has two forms: a plain text is just the file name, while an object can also set the
  // size and number of files.
  EXPECT_EQ(port(R"("capture": "bus.pcap", )").capture.path, "bus.pcap");
  qelhost::PortConfig rotated = port(R"("capture": {"file": "bus.pcap", "max_mb": 2, "files": 7}, )");
  EXPECT_EQ(rotated.capture.path, "bus.pcap");
  // The key counts in units of 1048576 bytes and the field in bytes: 2 becomes 2 << 20, which is
  // 2097152.
  EXPECT_EQ(rotated.capture.max_bytes, 2u << 20);
  EXPECT_EQ(rotated.capture.files, 7);

  EXPECT_EQ(port(R"("parity_check": "on", )").parity_check, TtyLine::ParityCheck::kOn);
  EXPECT_EQ(port(R"("parity_check": "off", )").parity_check, TtyLine::ParityCheck::kOff);
  EXPECT_EQ(port(R"("parity_check": "auto", )").parity_check, TtyLine::ParityCheck::kAuto);

  // The presence of the key is what turns the mode on, so even an empty object enables it, with
  // RTS raised while sending and lowered afterwards.
  qelhost::PortConfig defaults = port(R"("rs485": {}, )");
  EXPECT_TRUE(defaults.rs485.enabled);
  EXPECT_TRUE(defaults.rs485.rts_on_send);
  EXPECT_FALSE(defaults.rs485.rts_after_send);
  // Both flags are the reverse of their defaults and the two delays differ, so an ignored key or a
  // swapped pair would be noticed.
  qelhost::PortConfig rs485 =
      port(R"("rs485": {"rts_on_send": false, "rts_after_send": true, "delay_before_ms": 2, "delay_after_ms": 3}, )");
  EXPECT_FALSE(rs485.rs485.rts_on_send);
  EXPECT_TRUE(rs485.rs485.rts_after_send);
  EXPECT_EQ(rs485.rs485.delay_before_ms, 2);
  EXPECT_EQ(rs485.rs485.delay_after_ms, 3);

  // This parses a whole configuration instead of using the lambda, because ResolvePaths belongs to
  // the RunnerConfig and the lambda hands back just one port.
  RunnerConfig c = ParseConfig(R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "capture": "cap/bus.pcap",
      "devices": [{"type": "t", "data_id": 1}]}]})",
                               "site.json");
  c.ResolvePaths("/site");
  EXPECT_EQ(c.ports[0].capture.path, "/site/cap/bus.pcap");

  // Each expected text is the beginning of the message, file name included. A capture object
  // without "file" is refused even when its other keys are fine, and flags must be real booleans:
  // 1 does not pass for true.
  const struct {
    std::string keys;
    std::string expected;
  } faults[] = {
      {R"("capture": "", )", "site.json: ports[0].capture: expected a non-empty text"},
      {R"("capture": 3, )", "site.json: ports[0].capture: expected a file name or an object"},
      {R"("capture": {"max_mb": 2}, )", "site.json: ports[0].capture.file: expected a non-empty text"},
      {R"("capture": {"file": "a", "size": 2}, )", "site.json: ports[0].capture.size: unknown key"},
      {R"("capture": {"file": "a", "max_mb": 0}, )", "site.json: ports[0].capture.max_mb: expected an integer"},
      {R"("capture": {"file": "a", "files": 0}, )", "site.json: ports[0].capture.files: expected an integer"},
      {R"("parity_check": "yes", )", R"(site.json: ports[0].parity_check: expected "auto", "on" or "off")"},
      {R"("parity_check": true, )", "site.json: ports[0].parity_check: expected"},
      {R"("rs485": true, )", "site.json: ports[0].rs485: expected an object"},
      {R"("rs485": {"rts": true}, )", "site.json: ports[0].rs485.rts: unknown key"},
      {R"("rs485": {"rts_on_send": 1}, )", "site.json: ports[0].rs485.rts_on_send: expected true or false"},
      {R"("rs485": {"delay_after_ms": -1}, )", "site.json: ports[0].rs485.delay_after_ms: expected an integer"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.keys);
    try {
      port(f.keys);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      // Stricter than the search in the earlier table: the message has to begin with the expected
      // text, though it may go on after it.
      EXPECT_EQ(std::string(e.what()).rfind(f.expected, 0), 0u) << e.what();
    }
  }
}

TEST(RunnerConfig, AFileThatCannotBeReadIsNamed) {
  TempDir dir;
  try {
    qelhost::LoadConfig(dir.File("absent.json"));
    ADD_FAILURE() << "loaded";
  } catch (const ConfigError& e) {
    // The whole message is compared, so the path appears exactly as it was passed to LoadConfig.
    EXPECT_EQ(std::string(e.what()), dir.File("absent.json") + ": cannot be read");
  }
}

// A Unix socket address holds a short path, 108 bytes on Linux with the terminator, so the length
// can be judged only once the path is absolute. The relative text has 16 characters and parses
// without complaint.
TEST(RunnerConfig, AControlSocketPathTooLongOnceMadeAbsoluteIsNamed) {
  const std::string port = R"("ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}])";
  RunnerConfig config =
      ParseConfig(R"({"plugins": ["p.so"], "control_socket": "var/qelhost.sock", )" + port + "}", "site.json");
  // A copy is resolved here so that config keeps its relative path for the second half; resolving
  // the same object twice would leave the path under /srv.
  RunnerConfig fits = config;
  fits.ResolvePaths("/srv");
  EXPECT_EQ(fits.control_socket, "/srv/var/qelhost.sock");
  try {
    // The folder is 101 characters long, and with the slash and the 16 of "var/qelhost.sock" the
    // result is 118, over the limit. With /srv it was 21.
    config.ResolvePaths("/" + std::string(100, 'd'));
    ADD_FAILURE() << "accepted " << config.control_socket;
  } catch (const ConfigError& e) {
    // The error names the file although ResolvePaths is given only a folder: the configuration
    // keeps the source name it was parsed with. The path shown is the absolute one.
    EXPECT_EQ(std::string(e.what()).rfind("site.json: control_socket: /ddd", 0), 0u) << e.what();
  }
}

// Two entries that reach one line, through a link or not, would put two
// threads on one half-duplex bus.
TEST(RunnerConfig, TwoPortsReachingOneLineAreNamedTogether) {
  TempDir dir;
  // The link gives a character device a second name, as a stable alias does for a serial adapter.
  // The pair made from the plain files "a" and "a-link" checks the same for something that is not
  // a device.
  ASSERT_EQ(::symlink("/dev/null", dir.File("null-link").c_str()), 0);
  { std::ofstream(dir.File("a")) << "a"; }
  { std::ofstream(dir.File("b")) << "b"; }
  ASSERT_EQ(::symlink(dir.File("a").c_str(), dir.File("a-link").c_str()), 0);
  // In the second case an unrelated port comes first, so the message must pick out ports 1 and 2
  // and not simply the first entry. /dev/null and /dev/zero are both character devices but
  // different ones, and must be accepted together.
  const struct {
    std::vector<std::string> devices;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"/dev/null", dir.File("null-link")},
       "site.json: ports[1].device: " + dir.File("null-link") +
           " reaches the same line as ports[0].device (/dev/null)"},
      {{dir.File("b"), dir.File("a"), dir.File("a-link")},
       "site.json: ports[2].device: " + dir.File("a-link") + " reaches the same line as ports[1].device (" +
           dir.File("a") + ")"},
      {{"/dev/null", "/dev/zero", dir.File("a"), dir.File("b")}, ""},
      // Not there: its open says so later.
      {{dir.File("absent"), dir.File("absent-too")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices[0]);
    std::string ports;
    // The index doubles as the data id. Ids must be unique, so a fixed number would make
    // ParseConfig refuse the text before the lines could be compared.
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      ports += (i ? ", " : "") + std::string(R"({"device": ")") + c.devices[i] +
               R"(", "devices": [{"type": "t", "data_id": )" + std::to_string(i) + "}]}";
    }
    // Parsing stays outside the try block because it has to succeed here: it compares device names
    // as text, and these names differ.
    RunnerConfig config = ParseConfig(R"({"plugins": ["p.so"], "ports": [)" + ports + "]}", "site.json");
    try {
      // This is the step that consults the file system, which is why it is separate from parsing.
      config.CheckDistinctLines();
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace

// Each device's settings go to its type's check (the door's own cases are in
// tests/device_types/door/), refused as a configuration error naming the
// file and the key; a type the host does not know is left to its plug-in.
TEST(RunnerConfig, DeviceSettingsAreCheckedByTheirType) {
  // The unit below has channels "0" and "1", while diId counts inputs from 1, so 1 and 2 are valid
  // and 9 is not. Address 0 is accepted and 300 is not. The last case gives both bad values to a
  // type the host has no check for, and they must pass.
  const struct {
    std::string app_setting;
    std::string type;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"doorId": 0, "diId": 1})", "doortavo", ""},
      {R"({"doorId": 300, "diId": 1})", "doortavo", "appSetting.doorId: expected the controller's bus address"},
      {R"({"diId": 1})", "doortavo", "appSetting.doorId: missing; expected the controller's bus address"},
      {R"({"doorID": 5, "diId": 1})", "doortavo", "appSetting.doorID: unknown key; expected \"doorId\""},
      {R"({"doorId": 5, "diId": 9})", "doortavo",
       "appSetting.diId: input 9 is not one of the unit's digital_inputs (inputs counted from 1: 1, 2)"},
      {R"({"doorId": 300, "diId": 9})", "other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_setting);
    // data_dir has to be present, as ValidateConfig refuses a configuration without it. The serial
    // device lies under a folder that should not exist, so the accepted cases also show that
    // validation does not need the port to be there.
    RunnerConfig config =
        ParseConfig(R"({"data_dir": ".", "plugins": ["p.so"], "digital_inputs": {"0": 0, "1": 1},
        "ports": [{"device": "/nonexistent/ttyS1", "devices": [{"type": ")" +
                        c.type + R"(", "data_id": 17, "settings": {"appSetting": )" + c.app_setting + "}}]}]}",
                    "site.json");
    try {
      qelhost::ValidateConfig(config, "/site");
      EXPECT_EQ(c.error, "");
    } catch (const qelhost::ConfigError& e) {
      // Needed beside the search below: with an empty expected error, the searched text is just
      // the settings prefix, which any settings error would contain.
      EXPECT_NE(c.error, "");
      EXPECT_NE(std::string(e.what()).find("site.json: ports[0].devices[0].settings." + c.error), std::string::npos)
          << e.what();
    }
  }
  // A missing data_dir is not a parse error, so ParseConfig returns normally and the refusal comes
  // from ValidateConfig.
  RunnerConfig no_dir = ParseConfig(
      R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}]})",
      "site.json");
  EXPECT_THROW(qelhost::ValidateConfig(no_dir, "/site"), qelhost::ConfigError);
}

// Commands come through the uplink's broker, and their key files are kept
// beside the configuration file, wherever the runner works; without the key
// the unit takes none.
TEST(RunnerConfig, TheCommandsKeyFilesAreTakenFromTheConfigurationsFolder) {
  const std::string text =
      R"({"plugins": ["p.so"], "ports": [{"device": "/dev/ttyS1", "devices": [{"type": "t", "data_id": 1}]}],
          "uplink": {"host": "localhost", "site": "a", "username": "u"},
          "commands": {"clients": {"central-1": {"operations": ["status"], "doors": "all"}}}})";
  // The file's folder and the folder given to ResolvePaths differ on purpose, so the result tells
  // which one was used: /etc/qelhost for the keys, not /var/lib/qelhost.
  RunnerConfig installed = ParseConfig(text, "/etc/qelhost/qelhost.json");
  installed.ResolvePaths("/var/lib/qelhost");
  // Stops the test before the lines below dereference commands, which is unset when the file has
  // no such key.
  ASSERT_TRUE(installed.commands);
  EXPECT_EQ(installed.commands->unit_key, "/etc/qelhost/commands/unit.key");
  // The client's name in the configuration becomes the file name, with .pub added, in the clients
  // folder beside the unit's key.
  EXPECT_EQ(installed.commands->ClientKeyFile("central-1"), "/etc/qelhost/commands/clients/central-1.pub");
  // A bare file name has no folder of its own, so the key path is completed from the folder given
  // to ResolvePaths and ends up under /srv.
  RunnerConfig here = ParseConfig(text, "site.json");
  here.ResolvePaths("/srv");
  EXPECT_EQ(here.commands->unit_key, "/srv/commands/unit.key");

  EXPECT_FALSE(ParseConfig(kExample, "site.json").commands);
}
