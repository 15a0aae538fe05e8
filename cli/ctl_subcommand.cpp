// qelhost ctl [--socket PATH | --config FILE] ioctl DATA_ID CODE [JSON]
// qelhost ctl ... di CHANNEL VALUE
// qelhost ctl ... status [--json]
// qelhost ctl ... metrics
// qelhost ctl ... reload
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <json/value.h>
#include <json/writer.h>
#include <CLI/CLI.hpp>

#include "cli/control_target.h"
#include "cli/status_table.h"
#include "cli/subcommands.h"
#include "remote/remote_status.h"
#include "runner/control_client.h"
#include "runner/uplink_status.h"

namespace qelhost {
namespace {

// Calls `send` once and prints the reply in the form `what` selects. The strings have to match
// those the callback in AddCtlCommand passes: one that matches no branch would print nothing and
// still return 0.
int Control(const std::function<Json::Value()>& send, const std::string& what) {
  // A reply of an unexpected shape (another program on the socket) makes the
  // JSON accessors throw; that is reported like an unreachable runner.
  try {
    const Json::Value reply = send();
    // The order matters: looking up a key on a reply that is an array or a plain value throws.
    // `isBool` comes before `asBool` because the latter also converts numbers, so `"ok": 1` would
    // pass as success.
    if (!reply.isObject() || !reply["ok"].isBool() || !reply["ok"].asBool()) {
      std::cerr << "qelhost ctl: " << (reply.isObject() ? reply["error"].asString() : "unexpected reply") << std::endl;
      return 1;
    }
    if (what == "ioctl") {
      const Json::Value& out = reply["out"];
      // Doubled braces are fmt's escape for literal ones. A reply with result 0, written 4 and no
      // `out` prints {"result": 0, "written": 4, "out": null}.
      std::cout << fmt::format("{{\"result\": {}, \"written\": {}, \"out\": {}}}", reply["result"].asInt(),
                               reply["written"].asInt(), out.isNull() ? "null" : std::to_string(out.asInt()))
                << std::endl;
      // The device answers -1 to a request it could not take (text that
      // is not JSON, a report with nothing to report).
      if (reply["result"].asInt() == -1) return 1;
    } else if (what == "status --json") {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "  ";
      builder["emitUTF8"] = true;
      std::cout << Json::writeString(builder, reply["devices"]) << std::endl;
    } else if (what == "status") {
      std::cout << StatusTable(reply["devices"]) << UnitClockLine(reply["unit_clock"]) << std::flush;
      // `uplink` and `commands` are optional in a reply; a missing one drops its line rather than
      // handing a null value to the formatter.
      if (reply.isMember("uplink")) std::cout << UplinkStatusLine(reply["uplink"]) << std::flush;
      if (reply.isMember("commands")) std::cout << remote::RemoteStatusLine(reply["commands"]) << std::flush;
    } else if (what == "metrics") {
      std::cout << reply["text"].asString() << std::flush;
    } else if (what == "reload") {
      std::cout << reply["summary"].asString() << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "qelhost ctl: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// One object holds the values of all the verbs. CLI11 writes to the fields of the verb that was
// named, and the others keep these defaults.
struct CtlArguments {
  ControlTarget target;
  unsigned int data_id = 0;
  int code = 0;
  std::string input;
  int channel = 0;
  int value = 0;
  bool status_json = false;
};

}  // namespace

Subcommand AddCtlCommand(CLI::App& app) {
  // The options below are bound to fields of this object, so it has to live until the parse, which
  // happens after this function returns. The callback's copy of the pointer sees to that.
  auto a = std::make_shared<CtlArguments>();
  CLI::App* ctl = app.add_subcommand("ctl", "send a request to a running runner");
  AddControlTargetOptions(*ctl, a->target);
  // Exactly one verb has to be given, which the callback relies on when it falls through to
  // `status`.
  ctl->require_subcommand(1);
  ctl->footer(kCommandExitCodes);
  CLI::App* ioctl = ctl->add_subcommand("ioctl", "DeviceIoControl on a device");
  ioctl->add_option("DATA_ID", a->data_id, "the device's data id")->required();
  ioctl->add_option("CODE", a->code, "request code, e.g. 320 to open the door")->required();
  ioctl->add_option("JSON", a->input, "request text");
  ioctl->footer(
      "Exit codes: 0 the device took the request; 1 it answered -1 (the reply is still printed), the\n"
      "request failed or the runner cannot be reached; 2 wrong arguments or configuration.");
  CLI::App* di = ctl->add_subcommand("di", "set a digital input of the unit");
  // A negative channel is refused while parsing, so it ends as a wrong argument and no request is
  // sent.
  di->add_option("CHANNEL", a->channel, "zero-based input channel")->required()->check(CLI::NonNegativeNumber);
  di->add_option("VALUE", a->value, "input value, 1 = door contact open")->required();
  CLI::App* status = ctl->add_subcommand("status", "every device's last published block and link state, as a table");
  status->add_flag("--json", a->status_json, "the whole status as JSON, for scripts");
  CLI::App* metrics = ctl->add_subcommand("metrics", "the link figures in the Prometheus text format");
  CLI::App* reload = ctl->add_subcommand(
      "reload",
      "have the runner read its configuration again, as on SIGHUP; exits 0 only when the file was applied whole");

  LetTargetOptionsFollowVerbs(*ctl);
  // The verb pointers are captured raw because the CLI app owns them; the callback must run while
  // that app exists, as it does inside RunCommandLine.
  return {ctl, [a, ioctl, di, metrics, reload] {
            std::string socket;
            if (!ResolveControlSocket(a->target, "qelhost ctl", socket, std::cerr)) return kConfigErrorExit;
            // Capturing by reference is fine here: Control calls `send` before it returns, while
            // `socket` is still in scope.
            if (reload->parsed()) return Control([&] { return ControlReload(socket); }, "reload");
            if (ioctl->parsed()) {
              return Control([&] { return ControlIoctl(socket, a->data_id, a->code, a->input); }, "ioctl");
            }
            if (di->parsed()) return Control([&] { return ControlDi(socket, a->channel, a->value); }, "di");
            if (metrics->parsed()) return Control([&] { return ControlMetrics(socket); }, "metrics");
            // The other four verbs are ruled out above, so this is `status`; its --json flag picks
            // the output form, not a different request.
            return Control([&] { return ControlStatus(socket); }, a->status_json ? "status --json" : "status");
          }};
}

}  // namespace qelhost
