/*
 * Sends one signed request to a unit through an MQTT broker and prints the unit's checked reply,
 * and generates the key pairs this needs. RemoteRequest first turns the options into arguments, a
 * broker link and a signed payload, with local mistakes raised as RemoteUsageError so that they
 * are reported before anything is sent. It then runs the exchange, with a callback that judges
 * incoming messages until one answers this request or the deadline passes. RemoteArgs builds the
 * arguments and has them checked by remote::ReadOperationArgs.
 */
#include "cli/remote_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <variant>

#include <json/reader.h>

#include "cli/remote_exchange.h"
#include "cli/remote_reply.h"
#include "remote/operation_args.h"
#include "remote/remote_config.h"
#include "uplink/uplink_config.h"

namespace qelhost {
namespace {

constexpr char kProgram[] = "qelhost remote";
// What the reply's way back through the broker is given beyond the unit's
// own wait, so that a reply the unit sends at the end of its wait still
// comes in time.
constexpr int kReplyMarginS = 10;

// The operations whose arguments get a `wait_s`, which RemoteArgs derives from --wait.
bool TakesWait(const std::string& op) { return op == "cards.put" || op == "cards.delete" || op == "cards.sync"; }

bool AllDigits(const std::string& word) {
  // 19 digits at most: each fits in 64 bits unsigned, so stoull cannot throw.
  return !word.empty() && word.size() <= 19 && word.find_first_not_of("0123456789") == std::string::npos;
}

// Refuses a word rather than skipping it, with `what` opening the message. AllDigits must come
// first, or stoull could throw on the word; the second test keeps the cast from cutting a number
// down: 4294967295 passes, 4294967296 does not.
Json::Value DoorList(const std::vector<std::string>& words, const std::string& what) {
  Json::Value doors(Json::arrayValue);
  for (const std::string& word : words) {
    if (!AllDigits(word) || std::stoull(word) > std::numeric_limits<unsigned int>::max()) {
      throw RemoteUsageError(what + ": \"" + word + "\" is not a door's data id");
    }
    doors.append(static_cast<Json::UInt>(std::stoull(word)));
  }
  return doors;
}

// Empty pieces are kept, so that a stray comma is an error and not overlooked: "1,,2" gives "1",
// "" and "2", and DoorList refuses the "". An empty text gives no words at all.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  std::size_t start = 0;
  for (std::size_t comma = text.find(',');; comma = text.find(',', start)) {
    words.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return words;
    start = comma + 1;
  }
}

// A cards.put file: one card object a line, blank lines left out; the line
// each card came from, for messages.
struct CardsFile {
  // Runs parallel to `lines`: the card at index i came from line lines[i].
  Json::Value cards{Json::arrayValue};
  std::vector<std::size_t> lines;
};

CardsFile ReadCardsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RemoteUsageError("cards.put: " + path + ": " + std::strerror(errno));
  Json::CharReaderBuilder builder;
  // Strict mode makes the parser refuse comments, repeated member names and anything after the
  // object on the line.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  CardsFile file;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number is the line's place in the file. A
    // line holding just the '\r' of a CRLF ending counts as blank.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json::Value card;
    std::string errors;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!reader->parse(line.data(), line.data() + line.size(), &card, &errors)) {
      throw RemoteUsageError(where + "not JSON: " + errors.substr(0, errors.find('\n')));
    }
    if (!card.isObject()) throw RemoteUsageError(where + "not a card object");
    file.cards.append(card);
    file.lines.push_back(number);
  }
  if (file.lines.empty()) throw RemoteUsageError("cards.put: " + path + " holds no card");
  return file;
}

// "args.cards[3].card_id: expected ..." as the file's line says it:
// "cards.jsonl:5: card_id: expected ...".
std::string AtFileLine(const std::string& text, const std::string& path, const std::vector<std::size_t>& lines) {
  const std::string head = "args.cards[";
  const std::size_t close = text.find(']');
  if (text.rfind(head, 0) == 0 && close != std::string::npos &&
      AllDigits(text.substr(head.size(), close - head.size()))) {
    const std::size_t index = std::stoull(text.substr(head.size(), close - head.size()));
    if (index < lines.size()) {
      std::string rest = text.substr(close + 1);
      if (!rest.empty() && rest[0] == '.') rest.erase(0, 1);
      // A message about the whole card has no field name after the bracket: "args.cards[0]:
      // expected ..." leaves ": expected ...", which becomes "card: expected ...".
      if (!rest.empty() && rest[0] == ':') rest = "card" + rest;
      return path + ":" + std::to_string(lines[index]) + ": " + rest;
    }
  }
  // A message that names no card, or an index outside the list, keeps its text and gets just the
  // file's name.
  return path + ": " + text;
}

// A request id no one else will choose: a random (version 4) UUID.
std::string FreshRequestId() {
  std::random_device random;
  std::uniform_int_distribution<int> nibble(0, 15);
  const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    // `i` counts hex digits, not characters, so the dashes fall into the 8-4-4-4-12 grouping.
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    int value = nibble(random);
    if (i == 12) value = 4;
    // Sets the UUID's variant: the top two bits become 10 and the low two stay random, so the
    // digit is 8, 9, a or b. A drawn 13 has low bits 01 and becomes 9.
    if (i == 16) value = 8 | (value & 3);
    id += hex[value];
  }
  return id;
}

void NeedOption(const std::string& value, const std::string& option) {
  if (value.empty()) throw RemoteUsageError(option + " is required");
}

// An empty path passes, since the options checked here may be left out. Testing now lets the
// message name the option at fault before any connection is tried.
void NeedReadable(const std::string& path, const std::string& option) {
  if (!path.empty() && ::access(path.c_str(), R_OK) != 0) {
    throw RemoteUsageError(option + " " + path + ": " + std::strerror(errno));
  }
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
void ReadBroker(const std::string& text, BrokerLink& link) {
  // Leaves `link.port` alone when the text names no port, so the caller must have set the default
  // before.
  std::string host = text;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) throw RemoteUsageError("--broker " + text + ": no ']' after the address");
    if (close + 1 < host.size() && host[close + 1] != ':')
      throw RemoteUsageError("--broker " + text + ": expected HOST[:PORT]");
    // Taken before `host` is cut down, as both come from the same string. "[::1]:8883" has its
    // bracket at 4, so the port is the text from 6, "8883", and the host the three characters from
    // 1, "::1".
    port = close + 1 < host.size() ? host.substr(close + 2) : "";
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    port = host.substr(host.find(':') + 1);
    host.erase(host.find(':'));
  }
  if (host.empty()) throw RemoteUsageError("--broker " + text + ": no host");
  link.host = host;
  // "host" ends here and keeps the default port, but "host:" goes on with an empty port, which
  // AllDigits refuses.
  if (port.empty() && text.back() != ':') return;
  if (!AllDigits(port) || std::stoull(port) < 1 || std::stoull(port) > 65535) {
    throw RemoteUsageError("--broker " + text + ": the port must be from 1 to 65535");
  }
  link.port = static_cast<int>(std::stoull(port));
}

// Checks the broker, TLS and login options together and throws RemoteUsageError for a combination
// that can't work, such as a client certificate without a CA.
BrokerLink ReadLink(const RemoteOptions& o) {
  BrokerLink link;
  NeedOption(o.broker, "--broker");
  // Naming a CA is what turns the default to the TLS port; ReadBroker then overrides it if
  // --broker has a port of its own.
  link.port = o.tls_ca.empty() ? 1883 : 8883;
  ReadBroker(o.broker, link);
  if (o.tls_cert.empty() != o.tls_key.empty()) throw RemoteUsageError("--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty() && o.tls_ca.empty()) throw RemoteUsageError("--tls-cert needs --tls-ca (TLS)");
  NeedReadable(o.tls_ca, "--tls-ca");
  NeedReadable(o.tls_cert, "--tls-cert");
  NeedReadable(o.tls_key, "--tls-key");
  link.tls_ca = o.tls_ca;
  link.tls_cert = o.tls_cert;
  link.tls_key = o.tls_key;
  if (!o.password_file.empty() && o.username.empty()) throw RemoteUsageError("--password-file needs --username");
  link.username = o.username;
  if (!o.password_file.empty()) {
    try {
      link.password = uplink::ReadPasswordFile(o.password_file, "--password-file");
    } catch (const std::runtime_error& e) {
      throw RemoteUsageError(e.what());
    }
  }
  // An MQTT broker drops an existing connection when another arrives with the same client id. The
  // eight random hex digits keep two runs under one client name from cutting each other off.
  link.client_id = "qelhost-remote-" + o.client + "-" + FreshRequestId().substr(0, 8);
  return link;
}

// '+' and '#' are MQTT's wildcards and '/' separates levels, so any of them in a name would change
// which topic is meant. With `levels`, inner slashes are allowed: "a/b" passes, "/a" and "a/" do
// not.
void CheckTopicLevel(const std::string& value, const std::string& option, bool levels) {
  const std::string forbidden = levels ? "+#" : "/+#";
  if (value.empty() || value.find_first_of(forbidden) != std::string::npos ||
      (levels && (value.front() == '/' || value.back() == '/'))) {
    throw RemoteUsageError(option + " \"" + value + "\": no " + (levels ? "" : "'/', ") + "'+' or '#'" +
                           (levels ? ", no '/' at either end" : "") + ", not empty");
  }
}

}  // namespace

// Each operation reads the words in its own way: door ids, one file name, card ids or nothing. The
// result is checked by the same kind of argument reader before it is returned, and a refusal
// becomes a RemoteUsageError.
Json::Value RemoteArgs(const RemoteOptions& o) {
  const std::string& op = o.operation;
  const auto& known = remote::kOperations;
  if (std::find(known.begin(), known.end(), op) == known.end()) {
    std::string list;
    for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
    throw RemoteUsageError("OPERATION \"" + op + "\": expected one of " + list);
  }
  // Refused for the other operations, so that a given --doors is not silently dropped.
  if (!o.doors.empty() && op != "cards.delete" && op != "cards.sync") {
    throw RemoteUsageError("--doors: only for cards.delete and cards.sync");
  }
  Json::Value args(Json::objectValue);
  CardsFile file;
  if (op == "door.open") {
    if (o.words.empty()) throw RemoteUsageError("door.open: needs at least one DOOR (data id)");
    args["doors"] = DoorList(o.words, "door.open");
  } else if (op == "cards.put") {
    if (o.words.size() != 1) throw RemoteUsageError("cards.put: needs one FILE of JSON lines, one card a line");
    file = ReadCardsFile(o.words[0]);
    args["cards"] = file.cards;
  } else if (op == "cards.delete") {
    if (o.words.empty()) throw RemoteUsageError("cards.delete: needs at least one CARD_ID");
    Json::Value& cards = args["cards"] = Json::Value(Json::arrayValue);
    for (const std::string& word : o.words) {
      // AllDigits lets through up to 9999999999999999999, more than a signed 64-bit number holds,
      // so the range is tested before the cast.
      if (!AllDigits(word) ||
          std::stoull(word) > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        throw RemoteUsageError("cards.delete: \"" + word + "\" is not a card id");
      }
      Json::Value card(Json::objectValue);
      card["card_id"] = static_cast<Json::Int64>(std::stoull(word));
      // For a deletion the doors belong to the card, so the same list is repeated in each card
      // object; without --doors the member is left out.
      if (!o.doors.empty()) card["doors"] = DoorList(CommaList(o.doors), "--doors");
      cards.append(card);
    }
  } else if (op == "cards.sync" || op == "cards.status") {
    // Doors given as words and with --doors are joined into one list. For cards.status the list is
    // the words alone, as --doors was refused above.
    std::vector<std::string> doors = o.words;
    for (const std::string& door : CommaList(o.doors)) doors.push_back(door);
    if (!doors.empty()) args["doors"] = DoorList(doors, op);
  } else if (!o.words.empty()) {
    throw RemoteUsageError(op + ": takes no arguments");
  }
  // The unit gets less time than this side waits: --wait 60 sends 50, and anything up to 10 sends
  // 0, never a negative number.
  if (TakesWait(op)) args["wait_s"] = std::max(0, o.wait_s - kReplyMarginS);
  // The unit judges the wait against its own most.
  const auto checked = remote::ReadOperationArgs(op, args, std::numeric_limits<int>::max());
  if (const auto* refusal = std::get_if<remote::Refusal>(&checked)) {
    // `file.lines` is still at hand here to turn the card's index back into a line of the user's
    // file.
    if (op == "cards.put") throw RemoteUsageError(AtFileLine(refusal->text, o.words[0], file.lines));
    throw RemoteUsageError(op + ": " + refusal->text);
  }
  return args;
}

// The key pair is made the same way for a unit and for a client; `o.unit` changes just the
// instructions printed. Whether existing files may be replaced is passed on to Write. Returns 0,
// or 1 with the reason on `err`.
int RemoteKeygen(const KeygenOptions& o, std::ostream& out, std::ostream& err) {
  const std::string pub = o.file + ".pub";
  try {
    const std::filesystem::path folder = std::filesystem::path(o.file).parent_path();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);  // Write names what is missing
    const remote::PrivateKey key = remote::PrivateKey::Generate();
    key.Write(o.file, pub, o.replace);
    out << "wrote " << o.file << " (mode 0600, keep it there) and " << pub << "\n"
        << "key " << key.Public().Fingerprint() << "\n";
    if (o.unit) {
      out << "the unit's key: each client checks the unit's replies with " << pub << " (qelhost remote --unit-key)\n";
    } else {
      out << "a client's key: copy " << pub << " to /etc/qelhost/commands/clients/<name>.pub on each unit, "
          << "grant <name> under commands.clients in qelhost.json and reload\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << kProgram << " keygen: " << e.what() << std::endl;
    return 1;
  }
}

// Everything that can be judged locally happens in the first try block, so a mistake there ends
// with kRemoteUsage before the broker is contacted. The second block does the exchange. The id
// made here ties the two together: CheckReply gets it to tell this request's reply from others.
int RemoteRequest(const RemoteOptions& o, std::ostream& out, std::ostream& err) {
  remote::Request request;
  std::string payload;
  BrokerLink link;
  std::optional<remote::PublicKey> unit_key;
  try {
    NeedOption(o.site, "--site");
    CheckTopicLevel(o.site, "--site", false);
    CheckTopicLevel(o.prefix, "--prefix", true);
    NeedOption(o.client, "--client");
    if (!remote::ValidClientName(o.client)) {
      throw RemoteUsageError("--client \"" + o.client +
                             "\": 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or a digit");
    }
    NeedOption(o.key, "--key");
    NeedOption(o.unit_key, "--unit-key");
    request.args = RemoteArgs(o);
    link = ReadLink(o);
    remote::PrivateKey key;
    try {
      key = remote::PrivateKey::FromFile(o.key);
    } catch (const remote::KeyError& e) {
      throw RemoteUsageError(std::string("--key: ") + e.what());
    }
    try {
      unit_key = remote::PublicKey::FromFile(o.unit_key);
    } catch (const remote::KeyError& e) {
      throw RemoteUsageError(std::string("--unit-key: ") + e.what());
    }
    request.client = o.client;
    request.id = FreshRequestId();
    request.site = o.site;
    request.issued_at = static_cast<std::int64_t>(std::time(nullptr));
    request.op = o.operation;
    // Signed last, after every field is set: a later change to `request` would not be in the
    // payload.
    payload = remote::SignRequest(request, key);
    // The unit refuses a request over its limit unread, so its refusal can
    // be addressed to no one: say so here, where the reason is known.
    const std::size_t usual_limit = remote::RemoteConfig{}.max_request_bytes;
    // A note, not an error: the limit is the default one and this unit's may be higher, so the
    // request is still sent.
    if (payload.size() > usual_limit) {
      err << kProgram << ": note: the request is " << payload.size() << " bytes; a unit with the default "
          << "commands.max_request_bytes (" << usual_limit << ") refuses it without a reply" << std::endl;
    }
  } catch (const std::exception& e) {
    err << kProgram << ": " << e.what() << std::endl;
    return kRemoteUsage;
  }

  const std::string reply_topic = remote::ReplyTopic(o.prefix, o.site, o.client);
  std::optional<remote::Reply> reply;
  int ignored = 0;
  // Answers true once the reply to this request is stored in `reply`, which tells the exchange to
  // stop. A forged message is reported and counted but does not end the wait, or anyone able to
  // publish on the topic could cut it short. Other messages that aren't ours are passed over
  // without a word.
  auto take = [&](const std::string& message) {
    ReplyCheck check = CheckReply(message, *unit_key, o.site, o.client, request.id);
    if (check.verdict == ReplyCheck::kForged) {
      ++ignored;
      err << kProgram << ": ignored a reply on " << reply_topic << " that is not the unit's (" << check.error << ")"
          << std::endl;
    }
    if (check.verdict != ReplyCheck::kOurs) return false;
    reply = std::move(check.reply);
    return true;
  };
  try {
    // Fixed before the exchange starts, so time spent in connecting counts against --wait too. The
    // steady clock keeps a change of the system time from stretching or shortening it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.wait_s);
    if (!ExchangeOverMqtt(link, remote::RequestTopic(o.prefix, o.site), payload, reply_topic, deadline, take)) {
      err << kProgram << ": no reply to request " << request.id << " within " << o.wait_s << " s (--wait)"
          << (ignored > 0 ? "; " + std::to_string(ignored) + " forged repl" + (ignored == 1 ? "y" : "ies") + " ignored"
                          : "")
          << std::endl;
      return kRemoteNoReply;
    }
  } catch (const BrokerError& e) {
    // A broker failure shares its exit code with wrong options; kRemoteNoReply is kept for a wait
    // that ran out.
    err << kProgram << ": " << e.what() << std::endl;
    return kRemoteUsage;
  }
  // `reply` is set by `take` alone, so this relies on the exchange returning true only after
  // `take` did.
  return PrintReply(*reply, o.json, out);
}

}  // namespace qelhost
