// Broken configuration files, each read the two ways the product reads one:
// `run`'s start (Runner::Start, whose validation a reload shares) and
// `check`'s findings (RunCheck). Both must refuse it with the same exit code
// and the same text, which names the file, the key and what it may be.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/check_command.h"
#include "remote/ed25519_key.h"
#include "runner/config.h"
#include "runner/config_checks.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::ConfigError;

// A key of the top-level object and its value as JSON text; an empty value
// leaves the key out.
using Keys = std::vector<std::pair<std::string, std::string>>;

// A file that both paths accept (its port is not plugged in, which both take
// for a warning), with `changes` made to its top-level keys.
std::string Site(const Keys& changes) {
  // $D and $P stand for the test's folder and the plug-in's path; Expand fills them in later, so
  // these texts can be written before the folder is known. The two digital inputs, channels 0 and
  // 1, are what the messages about a door's contact call inputs 1 and 2.
  Keys keys = {{"data_dir", R"("$D/var")"},
               {"plugins", R"(["$P"])"},
               {"control_socket", R"("$D/var/q.sock")"},
               {"digital_inputs", R"({"0": 0, "1": 1})"},
               {"ports", R"([{"device": "$D/ttyA", "devices": [{"type": "scripted", "data_id": 1}]}])"}};
  // A change to a key already present replaces its value in place; another key is added at the
  // end. A key given twice therefore ends up once in the text, which is why the case of a key
  // twice at the top edits the finished text with Replaced.
  for (const auto& change : changes) {
    bool found = false;
    for (auto& key : keys) {
      if (key.first == change.first) {
        key.second = change.second;
        found = true;
      }
    }
    if (!found) keys.push_back(change);
  }
  std::string text = "{";
  for (const auto& key : keys) {
    if (key.second.empty()) continue;
    // text is just "{" until the first key is written, so a size above 1 means that a comma is
    // due. This also holds when the first keys were left out.
    text += (text.size() > 1 ? ", \"" : "\"") + key.first + "\": " + key.second;
  }
  return text + "}";
}

// One port on $D/ttyA with `devices` (JSON text of the list's entries) and
// `extra` keys.
std::string Port(const std::string& devices, const std::string& extra = "") {
  // `extra` is put in as it stands after the devices list, so it has to begin with a comma, as in
  // , "baud": 9600. Scripted and Uplink below take theirs in the same way.
  return R"([{"device": "$D/ttyA", "devices": [)" + devices + "]" + extra + "}]";
}
std::string Scripted(const std::string& extra = "") { return R"({"type": "scripted", "data_id": 1)" + extra + "}"; }
// A door with `settings` (JSON text).
std::string Door(const std::string& settings, int data_id = 7) {
  // The default id 7 keeps a door apart from the scripted device's 1. Several doors in one file
  // need different ids, because a repeated data id is refused for itself.
  return R"({"type": "doortavo", "data_id": )" + std::to_string(data_id) + R"(, "settings": )" + settings + "}";
}
std::string DoorAt(int address, int data_id) {
  // The contact is input 1 for each of these doors, so they differ in address and data id alone,
  // and a refusal cannot come from the contact.
  return Door(R"({"appSetting": {"doorId": )" + std::to_string(address) + R"(, "diId": 1}})", data_id);
}
// For a fault inside one door's settings. They then sit at
// ports[0].devices[0].settings.appSetting, the path that the expected messages begin with.
std::string OnlyDoor(const std::string& app_setting) { return Port(Door(R"({"appSetting": )" + app_setting + "}")); }
std::string Gpio(const std::string& entry) { return "[" + entry + "]"; }
std::string Uplink(const std::string& extra) {
  return R"({"host": "localhost", "site": "a", "username": "u")" + extra + "}";
}
// Commands from the uplink's broker with the unit key `unit_key`; one
// client, "central-1", whose key is in $D/clients.
Keys Commands(const std::string& unit_key) {
  // The two changes go together because commands are refused without an uplink. The case for that
  // refusal takes element 1 alone, so "commands" has to stay second.
  return {{"uplink", Uplink("")},
          {"commands", R"({"unit_key": ")" + unit_key +
                           R"(", "clients_dir": "$D/clients", "clients": {"central-1": {"operations": ["status"],
                           "doors": "all"}}})"}};
}

struct Outcome {
  // -1 is none of the codes that the tests expect, so an outcome nobody filled in cannot pass.
  int code = -1;
  std::string text;  // run: its error; check: every finding
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. Starting again at its front would never end when
  // `to` contains `from`, as in the case of a key twice at the top, where "poll_interval_ms": 5 is
  // replaced by itself followed by a second value.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Takes one file through both readers and turns each result into an Outcome, so that a test can
// compare codes and texts side by side. Run starts a real runner, with its folders and its change
// of working directory; Check gives findings and must leave nothing behind.
class ConfigChecks : public ::testing::Test {
 protected:
  ConfigChecks() {
    // A sink that drops its lines keeps the runners' log out of the test output. It stays set
    // beyond this object, so the destructor has to clear it.
    qelhost::SetLogSink([](const std::string&) {});
  }
  ~ConfigChecks() override { qelhost::SetLogSink({}); }

  // Used for the configuration and for the expected messages alike, so both name the same real
  // paths.
  std::string Expand(const std::string& text) const {
    return Replaced(Replaced(text, "$D", dir_.path()), "$P", SCRIPTED_PLUGIN_SO);
  }

  // As `qelhost run` ends on it: 2 for a configuration fault, 1 for a start
  // that failed, 0 once everything started (stopped again at once).
  Outcome Run(const std::string& file) {
    const std::filesystem::path back = std::filesystem::current_path();  // the runner moves into data_dir
    Outcome outcome;
    try {
      // Loading and construction are inside the try as well, so a fault found before Start counts
      // as an ending of the command just the same.
      qelhost::Runner runner(qelhost::LoadConfig(file));
      runner.Start();
      runner.Stop();
      outcome.code = 0;
    } catch (const ConfigError& e) {
      // This handler has to stand before the general one, which would turn a configuration fault
      // into code 1 instead of 2.
      outcome = {2, e.what()};
    } catch (const std::exception& e) {
      outcome = {1, e.what()};
    }
    // Reached after a failure too, since the handlers do not return. Without it, the next Run in
    // the same test would begin in the data_dir of the last one.
    std::filesystem::current_path(back);
    return outcome;
  }

  Outcome Check(const std::string& file) {
    std::ostringstream out;
    Outcome outcome;
    // There is no try here: RunCheck has to report a broken file through its code and the stream,
    // and an exception from it would fail the test.
    outcome.code = qelhost::RunCheck(file, out);
    outcome.text = out.str();
    return outcome;
  }

  // Holds the configuration, the keys and the data folder of one test; its path is what $D
  // becomes.
  TempDir dir_;
};

// Writes each case to one file, reads it with Run and with Check, and expects the same code and
// message from both. The faults go from the text as a whole through keys, types and ranges to
// things outside the file, such as plug-ins, sockets and key files. A good file at the end shows
// that the base text is not what was refused.
TEST_F(ConfigChecks, CheckAndRunRefuseEveryBrokenFileAlikeNamingTheFileTheKeyAndWhatIsAllowed) {
  { std::ofstream(dir_.File("a-file")) << "x"; }
  // A line that is there, so that both see where the link to it leads.
  { std::ofstream(dir_.File("line")) << ""; }
  // Two names for one file. The case with ports on line and line-link is refused because the link
  // leads to the other port's path, not because the two texts are equal.
  ASSERT_EQ(::symlink(dir_.File("line").c_str(), dir_.File("line-link").c_str()), 0);
  { std::ofstream(dir_.File("secret")) << "pw"; }
  ::chmod(dir_.File("secret").c_str(), 0644);
  // The folder name alone has 120 characters, more than the 107 bytes of a socket path, so the
  // case does not depend on the length of the test's own folder.
  const std::string long_folder = "$D/" + std::string(120, 's');
  // Stays empty on purpose: the client "central-1" then has no key file, which is the fault in the
  // last case.
  std::filesystem::create_directory(dir_.File("clients"));
  // A usable unit key, so that the last case gets past commands.unit_key and fails on the client's
  // key.
  remote::PrivateKey::Generate().Write(dir_.File("unit.key"), dir_.File("unit.key.pub"));
  // A real key as well. The mode 0640 set next is its only fault, and the message has to quote
  // that mode.
  remote::PrivateKey::Generate().Write(dir_.File("open.key"), dir_.File("open.key.pub"));
  ::chmod(dir_.File("open.key").c_str(), 0640);

  // Just the start of the list of allowed keys, so a new top-level key further along does not
  // break the case.
  const std::string top_keys = R"(the keys here are "data_dir", "control_socket", )";
  const std::string not_json = "not valid JSON: ";
  // Follows the JSON reader's own words. They name the fault, as in "Duplicate key:
  // 'poll_interval_ms'", and this part says what is allowed.
  const std::string one_object = "; expected one JSON object, each key once, nothing after it";
  const std::string bus_address = "expected the controller's bus address, an integer from 0 to 255";
  const std::string contact = "expected the door contact's input, an integer counted from 1";
  // Code 2 goes with a fault in what the file says, and code 1 with surroundings that stop a
  // start: a folder that cannot be made, a missing password file, a GPIO chip that does not open.
  // A missing plug-in alone gives 2, so the case with two faults expects 1 to show that data_dir
  // is met first.
  const struct {
    const char* name;
    std::string text;
    int code;             // for both
    // Need not be the whole text. Where the rest depends on the system, the message stops before
    // it, as in "cannot open GPIO chip gpiochip-none: ".
    std::string message;  // in both, after "FILE: "
  } cases[] = {
      // The file as a whole.
      {"empty", "", 2, not_json},
      {"a list", "[1]", 2, "expected a JSON object at the top"},
      {"text after the object", Site({}) + " x", 2, "Extra non-whitespace after JSON value." + one_object},
      {"a second object", Site({}) + Site({}), 2, "Extra non-whitespace after JSON value." + one_object},
      {"a key twice at the top",
       Replaced(Site({{"poll_interval_ms", "5"}}), R"("poll_interval_ms": 5)",
                R"("poll_interval_ms": 5, "poll_interval_ms": 6)"),
       2, "Duplicate key: 'poll_interval_ms'" + one_object},
      {"a key twice in a port", Site({{"ports", R"([{"device": "a", "device": "b", "devices": []}])"}}), 2,
       "Duplicate key: 'device'"},
      {"a key twice in appSetting", Site({{"ports", OnlyDoor(R"({"doorId": 5, "doorId": 6, "diId": 1})")}}), 2,
       "Duplicate key: 'doorId'"},
      {"nested too deep", R"({"plugins": )" + std::string(1100, '['), 2, not_json},

      // Unknown keys, at every level, each with the keys allowed there.
      {"unknown top-level key", Site({{"poll_intervall_ms", "5"}}), 2, "poll_intervall_ms: unknown key; " + top_keys},
      {"unknown port key", Site({{"ports", Port(Scripted(), R"(, "baud": 9600)")}}), 2,
       R"(ports[0].baud: unknown key; the keys here are "device", "capture", "parity_check", "rs485", )"
       R"("reply_timeout_ms" or "devices")"},
      {"unknown device key", Site({{"ports", Port(Scripted(R"(, "name": "front")"))}}), 2,
       R"(ports[0].devices[0].name: unknown key; the keys here are "type", "data_id" or "settings")"},
      {"unknown capture key", Site({{"ports", Port(Scripted(), R"(, "capture": {"file": "c.pcap", "size": 2})")}}), 2,
       R"(ports[0].capture.size: unknown key; the keys here are "file", "max_mb" or "files")"},
      {"unknown rs485 key", Site({{"ports", Port(Scripted(), R"(, "rs485": {"rts": true})")}}), 2,
       R"(ports[0].rs485.rts: unknown key; the keys here are "rts_on_send", "rts_after_send", )"},
      {"unknown retention key", Site({{"retention", R"({"weeks": 2})"}}), 2,
       R"(retention.weeks: unknown key; the keys here are "days", "rows", "batch_rows" or "interval_s")"},
      {"unknown GPIO key", Site({{"gpio_inputs", Gpio(R"({"channel": 0, "chip": "c", "line": 1, "pin": 2})")}}), 2,
       R"(gpio_inputs[0].pin: unknown key; the keys here are "channel", "chip", "line", "active_low" or )"
       R"("debounce_ms")"},
      {"unknown uplink key", Site({{"uplink", Uplink(R"(, "password": "x")")}}), 2,
       R"(uplink.password: unknown key; the keys here are "host", "site", )"},
      {"unknown TLS key", Site({{"uplink", Uplink(R"(, "tls": {"ca": "x"})")}}), 2,
       R"(uplink.tls.ca: unknown key; the keys here are "ca_file", "cert_file", "key_file" or "verify")"},
      {"unknown key beside appSetting",
       Site({{"ports", Port(Door(R"({"appSetting": {"doorId": 5, "diId": 1}, "mode": 2})"))}}), 2,
       R"(ports[0].devices[0].settings.mode: unknown key; expected only "appSetting", an object with "doorId" )"
       R"(and "diId")"},
      {"misspelt doorId", Site({{"ports", OnlyDoor(R"({"doorID": 5, "diId": 1})")}}), 2,
       R"(ports[0].devices[0].settings.appSetting.doorID: unknown key; expected "doorId" (the controller's bus )"
       R"(address, an integer from 0 to 255) or "diId" (the door contact's input, an integer counted from 1))"},
      {"unknown key in appSetting", Site({{"ports", OnlyDoor(R"({"doorId": 5, "diId": 1, "relay": 1})")}}), 2,
       R"(ports[0].devices[0].settings.appSetting.relay: unknown key; expected "doorId")"},

      // Values of the wrong type.
      {"data_dir a number", Site({{"data_dir", "3"}}), 2, "data_dir: expected a non-empty text"},
      {"plugins a text", Site({{"plugins", R"("p.so")"}}), 2, "plugins: expected a list of at least one plug-in path"},
      {"plugins empty", Site({{"plugins", "[]"}}), 2, "plugins: expected a list of at least one plug-in path"},
      {"a plug-in empty", Site({{"plugins", R"([""])"}}), 2, "plugins[0]: expected a non-empty text"},
      {"poll interval a text", Site({{"poll_interval_ms", R"("fast")"}}), 2,
       "poll_interval_ms: expected an integer from 0 to 3600000"},
      {"reply timeout a fraction", Site({{"reply_timeout_ms", "1.5"}}), 2,
       "reply_timeout_ms: expected an integer from 1 to 60000"},
      {"ports an object", Site({{"ports", "{}"}}), 2, "ports: expected a list of at least one port"},
      {"ports empty", Site({{"ports", "[]"}}), 2, "ports: expected a list of at least one port"},
      {"a port a text", Site({{"ports", R"(["/dev/ttyS1"])"}}), 2, "ports[0]: expected an object"},
      {"devices empty", Site({{"ports", Port("")}}), 2, "ports[0].devices: expected a list of at least one device"},
      {"data id a text", Site({{"ports", Port(R"({"type": "scripted", "data_id": "1"})")}}), 2,
       "ports[0].devices[0].data_id: expected an integer from 0 to 4294967295"},
      {"settings a list", Site({{"ports", Port(Scripted(R"(, "settings": [])"))}}), 2,
       "ports[0].devices[0].settings: expected an object"},
      {"parity check yes", Site({{"ports", Port(Scripted(), R"(, "parity_check": "yes")")}}), 2,
       R"(ports[0].parity_check: expected "auto", "on" or "off")"},
      {"rs485 flag a number", Site({{"ports", Port(Scripted(), R"(, "rs485": {"rts_on_send": 1})")}}), 2,
       "ports[0].rs485.rts_on_send: expected true or false"},
      {"journal mode truncate", Site({{"journal_mode", R"("truncate")"}}), 2,
       R"(journal_mode: expected "wal" or "delete")"},
      {"event indexes never", Site({{"event_indexes", R"("never")"}}), 2,
       R"(event_indexes: expected "created" or "always")"},
      {"retention a number", Site({{"retention", "30"}}), 2, "retention: expected an object"},
      {"uplink a text", Site({{"uplink", R"("broker")"}}), 2, "uplink: expected an object"},
      {"digital inputs a list", Site({{"digital_inputs", "[0]"}}), 2,
       "digital_inputs: expected an object of channel: value"},

      // Values out of range.
      {"poll interval negative", Site({{"poll_interval_ms", "-1"}}), 2,
       "poll_interval_ms: expected an integer from 0 to 3600000"},
      {"reply timeout 0", Site({{"reply_timeout_ms", "0"}}), 2,
       "reply_timeout_ms: expected an integer from 1 to 60000"},
      {"offline interval past a day", Site({{"offline_poll_interval_s", "86401"}}), 2,
       "offline_poll_interval_s: expected an integer from 0 to 86400"},
      {"probe timeout too long", Site({{"probe_timeout_ms", "60001"}}), 2,
       "probe_timeout_ms: expected an integer from 1 to 60000"},
      {"port reply timeout 0", Site({{"ports", Port(Scripted(), R"(, "reply_timeout_ms": 0)")}}), 2,
       "ports[0].reply_timeout_ms: expected an integer from 1 to 60000"},
      {"data id negative", Site({{"ports", Port(R"({"type": "scripted", "data_id": -1})")}}), 2,
       "ports[0].devices[0].data_id: expected an integer from 0 to 4294967295"},
      {"data id past 32 bits", Site({{"ports", Port(R"({"type": "scripted", "data_id": 4294967296})")}}), 2,
       "ports[0].devices[0].data_id: expected an integer from 0 to 4294967295"},
      {"capture size 0", Site({{"ports", Port(Scripted(), R"(, "capture": {"file": "c.pcap", "max_mb": 0})")}}), 2,
       "ports[0].capture.max_mb: expected an integer from 1 to 1048576"},
      {"capture files past 1000", Site({{"ports", Port(Scripted(), R"(, "capture": {"file": "c", "files": 1001})")}}),
       2, "ports[0].capture.files: expected an integer from 1 to 1000"},
      {"rs485 delay past a second", Site({{"ports", Port(Scripted(), R"(, "rs485": {"delay_after_ms": 1001})")}}), 2,
       "ports[0].rs485.delay_after_ms: expected an integer from 0 to 1000"},
      {"retention days 0", Site({{"retention", R"({"days": 0})"}}), 2, "retention.days: expected an integer from 1"},
      {"GPIO line past 65535", Site({{"gpio_inputs", Gpio(R"({"channel": 0, "chip": "c", "line": 65536})")}}), 2,
       "gpio_inputs[0].line: expected an integer from 0 to 65535"},
      {"GPIO debounce too long",
       Site({{"gpio_inputs", Gpio(R"({"channel": 0, "chip": "c", "line": 1, "debounce_ms": 10001})")}}), 2,
       "gpio_inputs[0].debounce_ms: expected an integer from 0 to 10000"},
      {"cache interval 0", Site({{"cache_write_interval_s", "0"}}), 2,
       "cache_write_interval_s: expected an integer from 1 to 86400"},
      {"uplink port 0", Site({{"uplink", Uplink(R"(, "port": 0)")}}), 2,
       "uplink.port: expected an integer from 1 to 65535"},

      // Keys that must be there.
      {"no data_dir", Site({{"data_dir", ""}}), 2,
       "data_dir: missing; name the folder for the event database and the cache"},
      {"no plugins", Site({{"plugins", ""}}), 2, "plugins: expected a list of at least one plug-in path"},
      {"no ports", Site({{"ports", ""}}), 2, "ports: expected a list of at least one port"},
      {"a port without its device", Site({{"ports", R"([{"devices": [{"type": "scripted", "data_id": 1}]}])"}}), 2,
       "ports[0].device: expected a non-empty text"},
      {"a device without its type", Site({{"ports", Port(R"({"data_id": 1})")}}), 2,
       "ports[0].devices[0].type: expected a non-empty text"},
      {"a device without its data id", Site({{"ports", Port(R"({"type": "scripted"})")}}), 2,
       "ports[0].devices[0].data_id: missing; expected an integer from 0 to 4294967295"},
      {"retention without a limit", Site({{"retention", R"({"batch_rows": 10})"}}), 2,
       R"(retention: expected "days" or "rows")"},
      {"a GPIO input without its chip", Site({{"gpio_inputs", Gpio(R"({"channel": 0, "line": 1})")}}), 2,
       "gpio_inputs[0].chip: expected a non-empty text"},
      {"a capture without its file", Site({{"ports", Port(Scripted(), R"(, "capture": {"max_mb": 2})")}}), 2,
       "ports[0].capture.file: expected a non-empty text"},
      {"an uplink without its site", Site({{"uplink", R"({"host": "h"})"}}), 2,
       "uplink.site: expected a non-empty text"},

      // A door's settings.
      {"a door without settings", Site({{"ports", Port(R"({"type": "doortavo", "data_id": 7})")}}), 2,
       R"(ports[0].devices[0].settings.appSetting: missing; expected an object with "doorId" and "diId")"},
      {"appSetting a text", Site({{"ports", OnlyDoor(R"("5")")}}), 2,
       R"(ports[0].devices[0].settings.appSetting: expected an object with "doorId" and "diId")"},
      {"a door without its address", Site({{"ports", OnlyDoor(R"({"diId": 1})")}}), 2,
       "ports[0].devices[0].settings.appSetting.doorId: missing; " + bus_address},
      {"an address past 8 bits", Site({{"ports", OnlyDoor(R"({"doorId": 256, "diId": 1})")}}), 2,
       "ports[0].devices[0].settings.appSetting.doorId: " + bus_address},
      {"an address as text", Site({{"ports", OnlyDoor(R"({"doorId": "5", "diId": 1})")}}), 2,
       "ports[0].devices[0].settings.appSetting.doorId: " + bus_address},
      {"a door without its contact", Site({{"ports", OnlyDoor(R"({"doorId": 5})")}}), 2,
       "ports[0].devices[0].settings.appSetting.diId: missing; " + contact +
           ", one of the unit's digital_inputs (inputs counted from 1: 1, 2)"},
      {"contact 0", Site({{"ports", OnlyDoor(R"({"doorId": 5, "diId": 0})")}}), 2,
       "ports[0].devices[0].settings.appSetting.diId: " + contact},
      {"a contact not configured", Site({{"ports", OnlyDoor(R"({"doorId": 5, "diId": 3})")}}), 2,
       "ports[0].devices[0].settings.appSetting.diId: input 3 is not one of the unit's digital_inputs (inputs "
       "counted from 1: 1, 2)"},

      // Digital inputs: a contact is open or closed.
      {"an input of 2", Site({{"digital_inputs", R"({"0": 2})"}}), 2,
       "digital_inputs.0: expected an integer from 0 to 1"},
      {"an input of -1", Site({{"digital_inputs", R"({"0": 0, "1": -1})"}}), 2,
       "digital_inputs.1: expected an integer from 0 to 1"},
      {"an input true", Site({{"digital_inputs", R"({"0": true})"}}), 2,
       "digital_inputs.0: expected an integer from 0 to 1"},
      {"an input by name", Site({{"digital_inputs", R"({"door": 1})"}}), 2,
       "digital_inputs.door: the channel must be a number from 0"},

      // What may not be given twice.
      {"a port twice", Site({{"ports", R"([{"device": "$D/ttyA", "devices": [{"type": "scripted", "data_id": 1}]},
                       {"device": "$D/ttyA", "devices": [{"type": "scripted", "data_id": 2}]}])"}}),
       2, "ports[1].device: port listed twice (also ports[0]); list each port once, with every device on its line"},
      {"a data id twice", Site({{"ports", R"([{"device": "$D/ttyA", "devices": [{"type": "scripted", "data_id": 1}]},
                       {"device": "$D/ttyB", "devices": [{"type": "scripted", "data_id": 1}]}])"}}),
       2,
       "ports[1].devices[0].data_id: data id 1 is used twice (also ports[0].devices[0]); each device needs a data "
       "id of its own"},
      {"one bus address twice on a line",
       Site({{"ports", Port(DoorAt(5, 7) + ", " + DoorAt(6, 8) + ", " + DoorAt(5, 9))}}), 2,
       "ports[0].devices[2].settings.appSetting.doorId: bus address 5 is also that of ports[0].devices[0] on "
       "$D/ttyA; each doortavo on a line needs an address of its own"},
      {"a GPIO input twice",
       Site({{"gpio_inputs", R"([{"channel": 0, "chip": "c", "line": 1}, {"channel": 0, "chip": "c", "line": 2}])"}}),
       2, "gpio_inputs[1].channel: input 0 is given twice (also gpio_inputs[0]); each input comes from one GPIO line"},
      {"one line through a link",
       Site({{"ports", R"([{"device": "$D/line", "devices": [{"type": "scripted", "data_id": 1}]},
                       {"device": "$D/line-link", "devices": [{"type": "scripted", "data_id": 2}]}])"}}),
       2, "ports[1].device: $D/line-link reaches the same line as ports[0].device ($D/line)"},

      // What the file names that is not there, or is not what it must be.
      {"a plug-in that is not there", Site({{"plugins", R"(["$D/none.so"])"}}), 2,
       "plugins[0]: cannot load plug-in $D/none.so"},
      {"a type no plug-in makes", Site({{"ports", Port(R"({"type": "scripted2", "data_id": 1})")}}), 2,
       R"(ports[0].devices[0].type: no loaded plug-in makes "scripted2" devices (they make: scripted))"},
      {"settings the device rejects", Site({{"ports", Port(Scripted(R"(, "settings": {"reject": true})"))}}), 2,
       R"(ports[0].devices[0].settings: the device rejects them: "reject" is set)"},
      {"a capture in a folder that is not there",
       Site({{"ports", Port(Scripted(), R"(, "capture": "$D/none/bus.pcap")")}}), 2,
       "ports[0].capture: cannot write the capture file $D/none/bus.pcap: the folder $D/none does not exist; "
       "expected a file in a folder that exists"},
      {"a socket path too long", Site({{"control_socket", "\"" + long_folder + "/q.sock\""}}), 2,
       "control_socket: " + long_folder + "/q.sock is longer than the 107 bytes a Unix socket path may have"},
      {"data_dir under a file", Site({{"data_dir", R"("$D/a-file/var")"}, {"control_socket", ""}}), 1,
       "data_dir $D/a-file/var cannot be made: $D/a-file is not a folder"},
      // Two faults: the first one `run` meets gives the exit code of both.
      {"data_dir under a file and a plug-in that is not there",
       Site({{"data_dir", R"("$D/a-file/var")"}, {"control_socket", ""}, {"plugins", R"(["$D/none.so"])"}}), 1,
       "data_dir $D/a-file/var cannot be made: $D/a-file is not a folder"},
      {"data_dir /proc", Site({{"data_dir", R"("/proc")"}, {"control_socket", ""}}), 1,
       "data_dir /proc does not take new files"},
      {"a socket under a file", Site({{"control_socket", R"("$D/a-file/run/q.sock")"}}), 1,
       "control_socket: $D/a-file/run/q.sock: $D/a-file is not a folder; expected a path in a folder (its folder "
       "would be made there)"},
      {"a socket in a folder that takes no files", Site({{"control_socket", R"("/proc/q.sock")"}}), 1,
       "control_socket: /proc/q.sock: /proc does not take new files: "},
      {"a socket path that is a file", Site({{"control_socket", R"("$D/a-file")"}}), 1,
       "control_socket: $D/a-file exists and is not a socket; expected a free path or the socket an earlier "
       "runner left"},
      {"a GPIO chip that is not there",
       Site({{"gpio_inputs", Gpio(R"({"channel": 0, "chip": "gpiochip-none", "line": 1})")}}), 1,
       "gpio_inputs[0].chip: cannot open GPIO chip gpiochip-none: "},
      {"an uplink password file that is not there", Site({{"uplink", Uplink(R"(, "password_file": "$D/none")")}}), 1,
       "uplink.password_file: uplink password file $D/none: No such file or directory; expected a file only the "
       "runner's user may read"},
      {"an uplink password file others may read", Site({{"uplink", Uplink(R"(, "password_file": "$D/secret")")}}), 1,
       "uplink.password_file: uplink password file $D/secret has mode 0644"},
      {"a TLS file that is not there", Site({{"uplink", Uplink(R"(, "tls": {"ca_file": "$D/none.pem"})")}}), 1,
       "uplink.tls.ca_file: $D/none.pem: No such file or directory; expected a PEM file the runner can read"},
      {"commands without an uplink", Site({Commands("$D/unit.key")[1]}), 2,
       R"(commands: needs "uplink", the broker the requests come through)"},
      {"a unit key that is not there", Site(Commands("$D/none.key")), 1,
       "commands.unit_key: $D/none.key: cannot open: No such file or directory"},
      {"a unit key others may read", Site(Commands("$D/open.key")), 1,
       "commands.unit_key: $D/open.key: a private key that group or others may read or write (mode 0640)"},
      {"a client without a key file", Site(Commands("$D/unit.key")), 1,
       "commands.clients.central-1: its key file $D/clients/central-1.pub cannot be read"},
  };
  // Keeps the table from shrinking unnoticed, since a loop over a few cases would pass just as
  // well.
  ASSERT_GE(std::size(cases), 60u);
  // One path serves all the cases: each write truncates the file, so nothing of the case before
  // remains.
  const std::string file = dir_.File("site.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(file) << Expand(c.text); }
    const std::string message = Expand(c.message);
    // Run goes first because its text is what is then looked for in check's output.
    const Outcome run = Run(file);
    EXPECT_EQ(run.code, c.code) << run.text;
    // A match from position 0 has to be at the front, so an error that names the file somewhere
    // further on does not pass.
    EXPECT_EQ(run.text.rfind(file + ": ", 0), 0u) << "the file is named first: " << run.text;
    EXPECT_NE(run.text.find(message), std::string::npos) << run.text;
    const Outcome check = Check(file);
    EXPECT_EQ(check.code, c.code) << check.text;
    // Check may print other findings too, so run's error is looked for as one piece, from "error:
    // " to the line break. If check's text went on after run's last word, the line break would not
    // match.
    EXPECT_NE(check.text.find("error: " + run.text + "\n"), std::string::npos)
        << "check gives run's text: " << run.text << "\n"
        << check.text;
  }

  // The same file put right: both pass it, with the socket in a folder
  // that is not there yet (check passes it, run makes it).
  { std::ofstream(file) << Expand(Site({{"control_socket", R"("$D/run/qelhost/q.sock")"}})); }
  // Check has to come before Run here. Run makes the socket's folder, and the test that check made
  // nothing would then fail.
  const Outcome check = Check(file);
  EXPECT_EQ(check.code, 0) << check.text;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("run"))) << "check makes nothing";
  const Outcome run = Run(file);
  EXPECT_EQ(run.code, 0) << run.text;
  // Both levels, run and qelhost, were missing before, and they are still there after the runner
  // has stopped.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("run/qelhost")));
}

// Doors of one line are told apart by their address; on two lines, or of
// two types, one address is no clash.
TEST_F(ConfigChecks, OneBusAddressIsRefusedOnlyTwiceOnOneLine) {
  // Parses and validates without a file on disk or a started runner; "site.json" serves only as a
  // name. Either step may throw, and returning normally is the whole of success.
  auto validate = [this](const std::string& ports) {
    qelhost::RunnerConfig config = qelhost::ParseConfig(Expand(Site({{"ports", ports}})), "site.json");
    qelhost::ValidateConfig(config, dir_.path());
  };
  // Address 5 is on both lines. The data ids have to differ, here 7 and 8, or the file would be
  // refused for those instead.
  EXPECT_NO_THROW(validate(R"([{"device": "/dev/ttyS1", "devices": [)" + DoorAt(5, 7) +
                           R"(]}, {"device": "/dev/ttyS2", "devices": [)" + DoorAt(5, 8) + "]}]"));
  // The second device has a doorId of 5 as well, but it is a scripted one, so the number is not
  // compared with the door's bus address.
  EXPECT_NO_THROW(validate(Port(DoorAt(5, 7) + R"(, {"type": "scripted", "data_id": 8, "settings": {"appSetting": )"
                                               R"({"doorId": 5}}})")));
  // The accepted counterpart of the next check. The two differ only in the second door's address,
  // 6 here and 5 there, so that address is what throws.
  EXPECT_NO_THROW(validate(Port(DoorAt(5, 7) + ", " + DoorAt(6, 8))));
  EXPECT_THROW(validate(Port(DoorAt(5, 7) + ", " + DoorAt(5, 8))), ConfigError);
}

// A contact is open or closed: `ctl di` takes what the file takes.
TEST_F(ConfigChecks, ADigitalInputIsSetToZeroOrOneOnly) {
  // Start moves the process into data_dir. This test does not go through Run, which would restore
  // the folder, so it has to do that itself.
  const std::filesystem::path back = std::filesystem::current_path();
  qelhost::Runner runner(qelhost::ParseConfig(Expand(Site({})), "site.json"));
  // The runner is started for real, so the requests below meet inputs set from the file: channel 0
  // begins at 0 and channel 1 at 1.
  runner.Start();
  // Gives the request straight to AnswerControlRequest, without the control socket. An accepted
  // value returns the answer; a refused one leaves as an exception.
  auto set = [&runner](int value) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "di";
    request["channel"] = 0;
    request["value"] = value;
    return runner.AnswerControlRequest(request);
  };
  // The values just outside the range on either side, and 255, which would count as closed if any
  // non-zero value did.
  for (const int wrong : {2, -1, 255}) {
    SCOPED_TRACE(wrong);
    try {
      set(wrong);
      // Reached only when nothing was thrown, which means that the wrong value was taken.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // Compared in full, so a runtime_error about something else, such as the channel, does not
      // pass for this refusal.
      EXPECT_STREQ(e.what(), "\"value\" must be 0 or 1");
    }
    // A refusal is not enough: the input must still have its value from the file, so nothing may
    // be written before the value is checked.
    EXPECT_EQ(runner.controller()->ReadDi(0), 0);
  }
  // A good value on the same channel comes last. It shows that the refusals were not due to the
  // channel or to the form of the request.
  EXPECT_TRUE(set(1)["ok"].asBool());
  // Read from the controller and not from the answer, so an "ok" without effect would fail.
  EXPECT_EQ(runner.controller()->ReadDi(0), 1);
  runner.Stop();
  // Put back last, because the runner works from data_dir until it has stopped.
  std::filesystem::current_path(back);
}

}  // namespace
