#pragma once

// The runner taking network commands end to end: doortavo-sim with two
// doors on one line, the built runner driving them, and Debian's mosquitto
// with TLS, a password for every user and the ACL docs/commands.md gives.
// Requests go through the built `qelhost remote` (the reference client) or,
// for what that client would never send, through a plain publisher.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/compact_json.h"
#include "remote/ed25519_key.h"
#include "remote/remote_protocol.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/card_lines.h"
#include "tests/support/commands_broker.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_publisher.h"
#include "tests/support/mqtt_recorder.h"

namespace remote_e2e {

constexpr char kPrefix[] = "qelhost";
constexpr char kSite[] = "north-7";
constexpr int kWindowS = 60;
constexpr std::size_t kMaxRequestBytes = 65536;  // 500 cards take about 42 KB
constexpr int kFloodRate = 5;
// Ceilings only: every wait ends as soon as its condition holds.
constexpr int kWaitMs = 60000;

inline std::string RequestTopic() { return remote::RequestTopic(kPrefix, kSite); }
inline std::string ReplyTopic(const std::string& client) { return remote::ReplyTopic(kPrefix, kSite, client); }

// Who the broker knows, and what each client is granted.
//   central-1  opens door 17, changes its cards, asks for status
//   central-2  opens door 18 only
//   flooder    asks for status, kFloodRate a minute
//   mallory    has a broker password and a key, but the unit knows no key of hers
inline const std::vector<std::string>& Clients() {
  static const std::vector<std::string> clients = {"central-1", "central-2", "flooder", "mallory"};
  return clients;
}

// The service's own entry of a request, as against the door opening or card
// change it carried out through the ledger, which the ledger records too.
inline bool IsRequestEntry(const Json::Value& entry) { return entry["action"].asString().rfind("remote ", 0) == 0; }

class RemoteEndToEnd : public e2e::EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (!MqttBroker::Available()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)";
    for (const char* sub : {"tls", "broker", "keys", "commands/clients"}) {
      std::filesystem::create_directories(dir_ + "/" + sub);
    }
    tls_ = MqttBroker::MakeCertificates(dir_ + "/tls");
    MqttBroker::Access access;
    access.acl = DocumentedAcl(QEL_SOURCE_DIR "/docs/commands.md", Clients(), "recorder");
    std::vector<std::string> users = Clients();
    users.push_back(kSite);
    users.push_back("recorder");
    for (const std::string& user : users) {
      access.passwords[user] = "pw-" + user;
      const std::string file = PasswordFile(user);
      std::ofstream(file) << access.passwords[user] << "\n";
      ::chmod(file.c_str(), 0600);
    }
    broker_ = std::make_unique<MqttBroker>(dir_ + "/broker", tls_, access);
    broker_->Start();

    std::string out;
    ASSERT_EQ(QelhostCli({"remote", "keygen", "--unit", dir_ + "/commands/unit.key"}, out), 0) << out;
    unit_key_ = remote::PublicKey::FromFile(UnitPublicKey());
    for (const std::string& client : Clients()) {
      ASSERT_EQ(QelhostCli({"remote", "keygen", KeyFile(client)}, out), 0) << out;
      keys_.emplace(client, remote::PrivateKey::FromFile(KeyFile(client)));
      if (client != "mallory") {
        std::filesystem::copy_file(KeyFile(client) + ".pub", dir_ + "/commands/clients/" + client + ".pub");
      }
    }
    recorder_ = std::make_unique<MqttRecorder>(broker_->port(), std::string(kPrefix) + "/#", "recorder", tls_.ca_file,
                                               false, MqttLogin{"recorder", "pw-recorder"});
    ASSERT_TRUE(recorder_->WaitFor([&] { return recorder_->subscriptions() > 0; }, kWaitMs));
  }

  void TearDown() override {
    runner_.reset();
    lines_.reset();
    publisher_.reset();
    recorder_.reset();
    broker_.reset();
    EndToEnd::TearDown();
  }

  std::string KeyFile(const std::string& client) const { return dir_ + "/keys/" + client + ".key"; }
  std::string PasswordFile(const std::string& user) const { return dir_ + "/keys/" + user + ".password"; }
  std::string UnitPublicKey() const { return dir_ + "/commands/unit.key.pub"; }

  // The "commands" key: every client but mallory, each with its grant.
  Json::Value CommandsConfig() const {
    Json::Value commands(Json::objectValue);
    commands["unit_key"] = "commands/unit.key";
    commands["clients_dir"] = "commands/clients";
    commands["window_s"] = kWindowS;
    commands["max_request_bytes"] = static_cast<Json::UInt64>(kMaxRequestBytes);
    Json::Value& clients = commands["clients"];
    clients["central-1"]["operations"] = Strings({"door.open", "cards.put", "cards.status", "status"});
    clients["central-1"]["doors"].append(17);
    clients["central-1"]["rate_per_minute"] = 600;
    clients["central-2"]["operations"] = Strings({"door.open"});
    clients["central-2"]["doors"].append(18);
    clients["flooder"]["operations"] = Strings({"status"});
    clients["flooder"]["doors"] = "all";
    clients["flooder"]["rate_per_minute"] = kFloodRate;
    return commands;
  }

  // The simulator's line with doors 17 and 18 and the runner's
  // configuration for it, with the uplink over TLS to the broker as the
  // unit's own user; "commands" only when `commands` is not null. Rounds
  // every `poll_interval_ms`: the tests that count openings poll once a
  // minute, so that the simulator's list of requests keeps every one.
  void StartUnit(const Json::Value& commands, int poll_interval_ms = 60000) {
    lines_ = std::make_unique<card_lines::CardLines>(
        *bench_, std::vector<std::vector<card_lines::Door>>{{{17, 5, 1}, {18, 6, 2}}});
    lines_->StartSimulators(DOORTAVO_SIM_EXE);
    Json::Value config = lines_->Config(DOORTAVO_SO, poll_interval_ms);
    config["clock_confirmed"] = true;  // the test machine's clock may not be synchronised
    config["uplink"] = CommandsUplink(broker_->port(), kPrefix, kSite, tls_.ca_file, PasswordFile(kSite));
    if (!commands.isNull()) config["commands"] = commands;
    lines_->Write(config);
    StartRunner();
    ASSERT_TRUE(Until([&] { return Status()["uplink"]["connected"].asBool(); }, kWaitMs)) << CompactJson(Status());
    publisher_ = std::make_unique<MqttPublisher>(broker_->port(), "raw-publisher", tls_.ca_file,
                                                 MqttLogin{"central-1", "pw-central-1"});
    ASSERT_TRUE(publisher_->WaitConnected(kWaitMs));
  }

  // Until the unit answers requests: the uplink subscribes once connected,
  // and a request published before that reaches no one.
  bool CommandsAnswer() {
    return Until(
        [&] {
          std::string out;
          return Remote("central-1", {"--wait", "5", "status"}, out) == 0;
        },
        kWaitMs);
  }

  // `qelhost remote` as `client`, with its broker login and keys, printing
  // the verified reply as JSON: its exit code and output.
  int Remote(const std::string& client, const std::vector<std::string>& args, std::string& out, int timeout_s = 200) {
    std::vector<std::string> argv = {"remote",        "--broker",        "localhost:" + std::to_string(broker_->port()),
                                     "--tls-ca",      tls_.ca_file,      "--username",
                                     client,          "--password-file", PasswordFile(client),
                                     "--prefix",      kPrefix,           "--site",
                                     kSite,           "--client",        client,
                                     "--key",         KeyFile(client),   "--unit-key",
                                     UnitPublicKey(), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return QelhostCli(argv, out, timeout_s);
  }

  // A request of `client` issued now, with an id of its own.
  remote::Request NewRequest(const std::string& client, const std::string& op,
                             const Json::Value& args = Json::Value(Json::objectValue)) {
    remote::Request request;
    request.client = client;
    request.id = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++requests_);
    request.site = kSite;
    request.issued_at = static_cast<std::int64_t>(std::time(nullptr));
    request.op = op;
    request.args = args;
    return request;
  }
  std::string Signed(const remote::Request& request, const std::string& signer = "") {
    return remote::SignRequest(request, keys_.at(signer.empty() ? request.client : signer));
  }

  // Every message on `topic` so far.
  std::vector<std::string> On(const std::string& topic) const {
    std::vector<std::string> payloads;
    for (const MqttRecorder::Message& m : recorder_->Messages()) {
      if (m.topic == topic) payloads.push_back(m.payload);
    }
    return payloads;
  }

  // Publishes `payload` raw on the request topic and waits for the next
  // reply on `reply_topic`, checked against the unit's key; none (and a
  // failure) when none comes or it does not verify.
  std::optional<remote::Reply> Ask(const std::string& payload, const std::string& reply_topic) {
    const std::size_t before = On(reply_topic).size();
    EXPECT_TRUE(publisher_->Publish(RequestTopic(), payload));
    if (!recorder_->WaitFor([&] { return On(reply_topic).size() > before; }, kWaitMs)) {
      ADD_FAILURE() << "no reply on " << reply_topic;
      return std::nullopt;
    }
    std::string error;
    std::optional<remote::Reply> reply = remote::VerifyReply(On(reply_topic)[before], unit_key_, &error);
    EXPECT_TRUE(reply) << error << ": " << On(reply_topic)[before];
    return reply;
  }

  // Door openings the controllers of 17 and 18 have received.
  int Openings() {
    int n = 0;
    for (const unsigned int door : {17u, 18u}) {
      const Json::Value state = lines_->Sim(door, "state");
      for (const Json::Value& request : state["received"]) n += request.asString() == "OPDOOR";
    }
    return n;
  }

  // The audit trail as `qelhost audit` prints it, one object an entry.
  std::vector<Json::Value> Audit() {
    std::string out;
    EXPECT_EQ(QelhostCli({"audit", "--config", config_, "--format", "jsonl"}, out), 0) << out;
    std::vector<Json::Value> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) entries.push_back(e2e::ParseJson(line));
    }
    return entries;
  }

  // The audit trail once each reply the unit has sent has its entry: a
  // reply may go out before its entry is written.
  std::vector<Json::Value> SettledAudit() {
    const std::string replies = std::string(kPrefix) + "/" + kSite + "/reply/";
    std::vector<Json::Value> entries;
    EXPECT_TRUE(Until(
        [&] {
          std::size_t sent = 0;
          for (const MqttRecorder::Message& m : recorder_->Messages()) sent += m.topic.rfind(replies, 0) == 0;
          entries = Audit();
          std::size_t audited = 0;
          for (const Json::Value& entry : entries) audited += IsRequestEntry(entry);
          return audited == sent;
        },
        kWaitMs));
    return entries;
  }

  static Json::Value Strings(const std::vector<std::string>& texts) {
    Json::Value list(Json::arrayValue);
    for (const std::string& t : texts) list.append(t);
    return list;
  }

  MqttBroker::Tls tls_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<MqttRecorder> recorder_;
  std::unique_ptr<MqttPublisher> publisher_;
  std::unique_ptr<card_lines::CardLines> lines_;
  std::map<std::string, remote::PrivateKey> keys_;
  remote::PublicKey unit_key_;
  int requests_ = 0;
};

}  // namespace remote_e2e
