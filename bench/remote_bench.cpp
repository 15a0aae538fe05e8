// A door opened from the network, end to end: a signed door.open request
// published to Debian's mosquitto (TLS and passwords on loopback) until the
// controller's OPDOOR request is on doortavo-sim's line, beside the same
// opening asked on the runner's local control socket (the request `qelhost
// door open` sends) and the broker's round trip alone (publish to receive,
// the same TLS connection set-up), all measured in the same run and
// alternating. The target: the network opening within 1.2 times the local
// one plus the broker's round trip.
//   remote_bench [REPEATS]    default 25 of each
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "bench/bench_site.h"
#include "bench/results.h"
#include "demo/sim_bench.h"
#include "host/compact_json.h"
#include "remote/ed25519_key.h"
#include "remote/remote_protocol.h"
#include "runner/control_client.h"
#include "tests/support/commands_broker.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_publisher.h"
#include "tests/support/mqtt_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPrefix[] = "qelhost";
// The unit and client docs/commands.md's ACL names.
constexpr char kSite[] = "north-7";
constexpr char kClient[] = "central-1";
constexpr unsigned int kDoor = qelhost::kBenchDataId;
constexpr int kWaitMs = 60000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

std::string Range(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f to %.1f ms", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

void WriteSecret(const std::string& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
  ::chmod(path.c_str(), 0600);
}

// The simulator with one door, a runner taking commands through the broker,
// a recorder of everything under the prefix and the client's publisher.
class Site {
 public:
  Site() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelhost-remote-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* sub : {"tls", "broker", "commands/clients"}) std::filesystem::create_directories(dir_ + "/" + sub);
    tls_ = MqttBroker::MakeCertificates(dir_ + "/tls");
    MqttBroker::Access access;
    access.acl = DocumentedAcl(QEL_SOURCE_DIR "/docs/commands.md", {kClient}, "recorder");
    for (const char* user : {kSite, kClient, "recorder"}) access.passwords[user] = std::string("pw-") + user;
    broker_ = std::make_unique<MqttBroker>(dir_ + "/broker", tls_, access);
    broker_->Start();

    remote::PrivateKey::Generate().Write(dir_ + "/commands/unit.key", dir_ + "/commands/unit.key.pub");
    unit_key_ = remote::PublicKey::FromFile(dir_ + "/commands/unit.key.pub");
    client_key_ = remote::PrivateKey::Generate();
    client_key_.Write(dir_ + "/client.key", dir_ + "/commands/clients/" + kClient + ".pub");
    WriteSecret(dir_ + "/unit.password", std::string("pw-") + kSite);

    bench_ = std::make_unique<qelhost::SimBench>(dir_);
    bench_->StartSimulator(DOORTAVO_SIM_EXE_PATH, false);
    // One round a minute: the line is idle for each opening, and the
    // simulator's list of requests keeps every OPDOOR of the run.
    bench_->WriteConfig(DOORTAVO_SO_PATH, 60000, 0);
    Json::Value config;
    std::ifstream(bench_->config_file()) >> config;
    config["clock_confirmed"] = true;
    config["uplink"] = CommandsUplink(broker_->port(), kPrefix, kSite, tls_.ca_file, dir_ + "/unit.password");
    Json::Value& commands = config["commands"];
    commands["unit_key"] = "commands/unit.key";
    commands["clients_dir"] = "commands/clients";
    Json::Value& grant = commands["clients"][kClient];
    grant["operations"].append("door.open");
    grant["doors"].append(kDoor);
    grant["rate_per_minute"] = 6000;  // the most it may be
    std::ofstream(bench_->config_file()) << CompactJson(config) << "\n";
    runner_ = bench_->StartRunner(QELHOST_EXE_PATH, {});

    recorder_ = std::make_unique<MqttRecorder>(broker_->port(), std::string(kPrefix) + "/#", "recorder", tls_.ca_file,
                                               false, MqttLogin{"recorder", "pw-recorder"});
    publisher_ = std::make_unique<MqttPublisher>(broker_->port(), "bench-client", tls_.ca_file,
                                                 MqttLogin{kClient, std::string("pw-") + kClient});
    if (!recorder_->WaitFor([&] { return recorder_->subscriptions() > 0; }, kWaitMs) ||
        !publisher_->WaitConnected(kWaitMs)) {
      throw std::runtime_error("the bench's clients did not connect to the broker");
    }
  }

  ~Site() {
    publisher_.reset();
    recorder_.reset();
    if (runner_) {
      runner_->Signal(SIGTERM);
      int status = 0;
      runner_->Wait(10000, status);
    }
    runner_.reset();
    bench_.reset();
    broker_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The OPDOOR requests the controller has received.
  int Openings() const {
    int n = 0;
    const Json::Value state = bench_->Sim("state");
    for (const Json::Value& r : state["received"]) n += r.asString() == "OPDOOR";
    return n;
  }

  // From `start` until the controller has one more OPDOOR than `before`.
  double UntilOpened(int before, Clock::time_point start) const {
    while (Openings() <= before) {
      if (Clock::now() - start > std::chrono::milliseconds(kWaitMs)) throw std::runtime_error("no OPDOOR came");
    }
    return Ms(Clock::now() - start);
  }

  // A signed request published; its reply's outcome is waited for too, so
  // that the next opening finds the port idle.
  double NetworkOpening() {
    remote::Request request;
    request.client = kClient;
    request.id = "bench-" + std::to_string(++requests_);
    request.site = kSite;
    request.issued_at = static_cast<std::int64_t>(std::time(nullptr));
    request.op = "door.open";
    request.args["doors"].append(kDoor);
    const std::string payload = remote::SignRequest(request, client_key_);
    const std::string reply_topic = remote::ReplyTopic(kPrefix, kSite, kClient);
    const std::size_t replies = Count(reply_topic);
    const int before = Openings();
    const Clock::time_point start = Clock::now();
    if (!publisher_->Publish(remote::RequestTopic(kPrefix, kSite), payload)) throw std::runtime_error("publish failed");
    const double ms = UntilOpened(before, start);
    if (!recorder_->WaitFor([&] { return Count(reply_topic) > replies; }, kWaitMs)) {
      throw std::runtime_error("no reply to " + request.id);
    }
    std::string error;
    const std::optional<remote::Reply> reply = remote::VerifyReply(recorder_->Last(reply_topic), unit_key_, &error);
    if (!reply || reply->outcome != "done") {
      throw std::runtime_error("the network opening was not done: " + (reply ? reply->text : error));
    }
    return ms;
  }

  double LocalOpening() {
    Json::Value request(Json::objectValue);
    request["cmd"] = "door.open";
    request["data_id"] = kDoor;
    const int before = Openings();
    const Clock::time_point start = Clock::now();
    const Json::Value reply = qelhost::ControlRequest(bench_->runner_socket(), request);
    const double ms = UntilOpened(before, start);
    if (reply["outcome"].asString() != "acknowledged") {
      throw std::runtime_error("the local opening was not acknowledged: " + CompactJson(reply));
    }
    return ms;
  }

  // Publish to receive through the broker: the request topic of a site that
  // is not the unit's, which the client may write and only the recorder reads.
  double BrokerRoundTrip() {
    const std::string topic = remote::RequestTopic(kPrefix, "elsewhere");
    const std::size_t before = Count(topic);
    const Clock::time_point start = Clock::now();
    if (!publisher_->Publish(topic, "{}")) throw std::runtime_error("publish failed");
    if (!recorder_->WaitFor([&] { return Count(topic) > before; }, kWaitMs)) throw std::runtime_error("not received");
    for (const MqttRecorder::Message& m : recorder_->Messages()) {
      if (m.topic == topic && m.at >= start) return Ms(m.at - start);
    }
    throw std::runtime_error("not received");
  }

  // Until the unit answers: the runner subscribes once its uplink connects.
  void WaitUntilAnswering() {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < give_up) {
      try {
        NetworkOpening();
        return;
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error("the unit does not answer requests");
  }

 private:
  std::size_t Count(const std::string& topic) const {
    std::size_t n = 0;
    for (const MqttRecorder::Message& m : recorder_->Messages()) n += m.topic == topic;
    return n;
  }

  std::string dir_;
  MqttBroker::Tls tls_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<qelhost::SimBench> bench_;
  std::unique_ptr<qelhost::Subprocess> runner_;
  std::unique_ptr<MqttRecorder> recorder_;
  std::unique_ptr<MqttPublisher> publisher_;
  remote::PublicKey unit_key_;
  remote::PrivateKey client_key_;
  int requests_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 25;
  if (!MqttBroker::Available()) {
    std::fprintf(stderr, "remote_bench: mosquitto is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  try {
    Site site;
    site.WaitUntilAnswering();
    std::vector<double> network, local, broker;
    for (int i = 0; i < repeats; ++i) {
      network.push_back(site.NetworkOpening());
      local.push_back(site.LocalOpening());
      broker.push_back(site.BrokerRoundTrip());
    }
    const std::string n = std::to_string(repeats);
    Results results;
    const double reference = Median(local) + Median(broker);
    results.Add("remote", "door.open published -> OPDOOR on the line, median of " + n + " (" + Range(network) + ")",
                Median(network), "ms", "local opening + broker round trip, medians", reference,
                Target::RatioAtMost(1.2));
    results.Add("remote", "door.open published -> OPDOOR on the line, p99 of " + n, Quantile(network, 0.99), "ms",
                "local opening + broker round trip, p99s", Quantile(local, 0.99) + Quantile(broker, 0.99));
    results.Add("remote", "local control socket door.open -> OPDOOR, median of " + n + " (" + Range(local) + ")",
                Median(local), "ms", "", 0);
    results.Add("remote", "broker round trip, TLS on loopback, median of " + n + " (" + Range(broker) + ")",
                Median(broker), "ms", "", 0);
    results.PrintTable(std::cout);
    std::cout << "target: network opening <= 1.2x (local opening + broker round trip)" << std::endl;
    bool met = true;
    for (const ResultRow& row : results.rows()) {
      Report(row.name, row.figure, row.unit);
      if (row.ratio()) Report(row.name + ", ratio to " + row.reference_name, *row.ratio(), "x");
      met = met && row.met.value_or(true);
    }
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remote_bench: %s\n", e.what());
    return 1;
  }
}
