// qelhost remote [--broker HOST[:PORT]] [--tls-ca FILE [--tls-cert FILE --tls-key FILE]]
//   [--username NAME [--password-file FILE]] [--prefix P] --site SITE --client NAME --key FILE
//   --unit-key FILE [--wait S] [--json] [--doors 17,18] OPERATION [ARGS...]
// qelhost remote keygen [--unit] [--replace] PRIVATE_FILE
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/remote_command.h"
#include "cli/subcommands.h"

namespace qelhost {
namespace {

// Shown under the help text. The numbers repeat the kRemote... constants of remote_command.h and
// have to change together with them.
constexpr char kRemoteExitCodes[] =
    "Operations: door.open DOOR..., cards.put FILE (JSON lines, one card a line), cards.delete CARD_ID...\n"
    "[--doors 17,18], cards.sync [DOOR...], cards.status [DOOR...], status.\n"
    "Exit codes: 0 done; 1 refused or failed; 2 wrong arguments or files, or no connection to the broker;\n"
    "3 partial (not every controller acknowledged); 4 no reply in time.";

// Holds the fields of both forms, a request and keygen, since the parser is set up for both before
// it is known which one was typed.
struct RemoteArguments {
  RemoteOptions request;
  KeygenOptions keygen;
};

}  // namespace

// CLI11 keeps references to these fields and writes to them while parsing, so they must outlive
// this function. The returned action holds the shared pointer that keeps them alive, and it has to
// run after parsing.
Subcommand AddRemoteCommand(CLI::App& app) {
  auto a = std::make_shared<RemoteArguments>();
  RemoteOptions& o = a->request;
  CLI::App* remote = app.add_subcommand("remote", "send a signed command to a unit through its MQTT broker");
  remote->footer(kRemoteExitCodes);
  // None of the options on `remote` is marked required: CLI11 checks a parent's required options
  // even when a subcommand is given, so `remote keygen` would then demand them as well.
  remote->add_option("--broker", o.broker, "the broker, HOST[:PORT]; port 1883, or 8883 with --tls-ca");
  remote->add_option("--tls-ca", o.tls_ca, "TLS, checking the broker's certificate and name against this CA file");
  remote->add_option("--tls-cert", o.tls_cert, "a client certificate for TLS, with --tls-key");
  remote->add_option("--tls-key", o.tls_key, "the client certificate's private key");
  remote->add_option("--username", o.username, "the broker's user name");
  remote->add_option("--password-file", o.password_file, "a file holding the broker's password (mode 0600)");
  remote->add_option("--prefix", o.prefix, "the units' topic prefix")->capture_default_str();
  remote->add_option("--site", o.site, "the unit's site");
  remote->add_option("--client", o.client, "this client's name, as the unit grants it");
  remote->add_option("--key", o.key, "this client's private key (mode 0600)");
  remote->add_option("--unit-key", o.unit_key, "the unit's public key, which its reply must be signed with");
  // From one second to a day (86400 s); a value outside that is a parse error, so the action never
  // sees it.
  remote->add_option("--wait", o.wait_s, "seconds to wait for the reply; the unit is asked to answer 10 s sooner")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  remote->add_flag("--json", o.json, "print the verified reply as one JSON object");
  remote->add_option("--doors", o.doors, "cards.delete and cards.sync: only these doors, e.g. 17,18");
  // Positionals fill in the order they are added, so OPERATION must come before ARGS: "door.open
  // 17 18" gives operation "door.open" and words "17" and "18".
  remote->add_option("OPERATION", o.operation, "door.open, cards.put, cards.delete, cards.sync, cards.status, status");
  remote->add_option("ARGS", o.words, "the operation's doors, card ids or file");

  CLI::App* keygen = remote->add_subcommand("keygen", "make an Ed25519 key pair: PRIVATE_FILE and PRIVATE_FILE.pub");
  keygen->add_flag("--unit", a->keygen.unit, "the unit's own key (its replies are signed with it), not a client's");
  keygen->add_flag("--replace", a->keygen.replace, "replace a key file that is there");
  keygen->add_option("PRIVATE_FILE", a->keygen.file, "the private key's file (written with mode 0600)")->required();
  keygen->footer(
      "Exit codes: 0 written; 1 not written (a file there without --replace, a folder that cannot be written);\n"
      "2 wrong arguments.");
  // None for a request, at most one for keygen.
  remote->require_subcommand(0, 1);

  // `keygen` is a plain pointer to an object the app owns, so the app must still exist when the
  // action runs. OPERATION is checked by hand here, after the keygen branch, because keygen has
  // none.
  return {remote, [a, keygen] {
            if (keygen->parsed()) return RemoteKeygen(a->keygen, std::cout, std::cerr);
            if (a->request.operation.empty()) {
              std::cerr << "qelhost remote: OPERATION is required (see qelhost remote --help)" << std::endl;
              return kConfigErrorExit;
            }
            return RemoteRequest(a->request, std::cout, std::cerr);
          }};
}

}  // namespace qelhost
