// Runner::Reload on scripted lines: which ports keep running, which start
// anew, what is refused, and what is put back when a changed port cannot
// start. The devices come from the scripted test plug-in; every port's line
// is a fake one that answers each poll at once.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "remote/ed25519_key.h"
#include "runner/config.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using ::testing::HasSubstr;

class Lines;

// A port's scripted line, answering each poll at once, whose Open fails
// while its device is refused, so the port thread's retries can be
// followed. Closed, it neither sends nor receives, as a serial port.
class GatedLine : public FakeDuplexLine {
 public:
  GatedLine(Lines& lines, const std::string& device);
  bool Open() override;
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override {
    return IsOpen() && FakeDuplexLine::Write(data, len, parity);
  }
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override {
    return IsOpen() ? FakeDuplexLine::ReadChecked(buf, errors, cap, timeout_ms) : -1;
  }

 private:
  Lines& lines_;
};

// Makes a line per port, counting its opens by device (the runner's and
// its port thread's); a device named in `refused` cannot be opened.
class Lines {
 public:
  // Closed, as a serial port is before the runner opens it.
  std::shared_ptr<DuplexLine> Open(const std::string& device, int) {
    return std::make_shared<GatedLine>(*this, device);
  }
  // Throws while `device` is refused.
  void Opened(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_.count(device) != 0) throw std::runtime_error("serial port " + device + " cannot be opened");
    ++opens_[device];
  }
  int Opens(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_[device];
  }
  void Refuse(const std::string& device, bool refused = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused) {
      refused_.insert(device);
    } else {
      refused_.erase(device);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> opens_;
  std::set<std::string> refused_;
};

GatedLine::GatedLine(Lines& lines, const std::string& device) : FakeDuplexLine(device), lines_(lines) {
  SetResponder([](FakeDuplexLine& l, const std::vector<unsigned char>&, EnumParity parity) {
    if (parity == PARITY_MARK) l.QueueChunk({0x00});
  });
}

bool GatedLine::Open() {
  lines_.Opened(Name());
  return FakeDuplexLine::Open();
}

class RunnerReload : public ::testing::Test {
 protected:
  RunnerReload() {
    qelhost::SetLogSink([](const std::string&) {});
    config_["data_dir"] = dir_.File("var");
    config_["plugins"].append(SCRIPTED_PLUGIN_SO);
    config_["poll_interval_ms"] = 5;
    config_["reply_timeout_ms"] = 50;
    config_["digital_inputs"]["0"] = 0;
    config_["ports"] = Json::Value(Json::arrayValue);
  }
  ~RunnerReload() override {
    runner_.reset();
    qelhost::SetLogSink({});
  }

  // Ports are named by their absolute path once the configuration is read.
  std::string Device(const std::string& name) const { return dir_.File(name); }
  Json::Value Port(const std::string& name, unsigned int data_id) const {
    Json::Value port(Json::objectValue);
    port["device"] = Device(name);
    Json::Value door(Json::objectValue);
    door["type"] = "scripted";
    door["data_id"] = data_id;
    port["devices"].append(door);
    return port;
  }
  static qelhost::RunnerConfig Parse(const Json::Value& config) {
    return qelhost::ParseConfig(Json::writeString(Json::StreamWriterBuilder(), config), "site.json");
  }

  void Start() {
    runner_ = std::make_unique<qelhost::Runner>(Parse(config_));
    runner_->SetLineOpener([this](const std::string& device, int baud) { return lines_.Open(device, baud); });
    runner_->Start();
  }
  std::string Reload(const Json::Value& next) { return runner_->Reload(Parse(next)); }
  int Opens(const std::string& name) { return lines_.Opens(Device(name)); }

  // Each device's polls, by data id.
  std::map<unsigned int, unsigned long long> Polls() {
    Json::Value request(Json::objectValue);
    request["cmd"] = "status";
    std::map<unsigned int, unsigned long long> polls;
    const Json::Value status = runner_->AnswerControlRequest(request);
    for (const Json::Value& d : status["devices"]) {
      polls[d["data_id"].asUInt()] = d["link"]["polls"].asUInt64();
    }
    return polls;
  }
  bool Polling(unsigned int data_id, unsigned long long at_least) {
    return WaitUntil([&] { return Polls()[data_id] >= at_least; });
  }
  // A port's thread, by the heartbeat its worker keeps: the same one as
  // long as the port was never restarted.
  const void* Thread(const std::string& name) {
    for (const qelhost::WatchedThread& thread : runner_->WatchedThreads()) {
      if (thread.name == "port " + Device(name)) return thread.heartbeat;
    }
    return nullptr;
  }

  TempDir dir_;
  Json::Value config_{Json::objectValue};
  Lines lines_;
  std::unique_ptr<qelhost::Runner> runner_;
};

TEST_F(RunnerReload, KeepsUnchangedPortsAndRestartsAddsAndRemovesTheOthers) {
  config_["ports"].append(Port("a", 1));
  config_["ports"].append(Port("b", 2));
  config_["ports"].append(Port("c", 3));
  Start();
  ASSERT_TRUE(Polling(1, 3));
  const void* a_thread = Thread("a");
  const unsigned long long a_polls = Polls()[1];

  // "a" as it was but now second in the list, "b" with a line setting
  // changed, "c" gone, "d" new.
  Json::Value next = config_;
  next["ports"] = Json::Value(Json::arrayValue);
  next["ports"].append(Port("d", 4));
  next["ports"].append(Port("a", 1));
  next["ports"].append(Port("b", 2));
  next["ports"][2]["parity_check"] = "off";
  EXPECT_EQ(Reload(next), "reloaded site.json: 1 port(s) kept, 1 restarted, 1 added, 1 removed");

  EXPECT_EQ(Opens("a"), 1);
  EXPECT_EQ(Thread("a"), a_thread);
  EXPECT_GE(Polls()[1], a_polls) << "a kept port's figures go on";
  EXPECT_EQ(Opens("b"), 2);
  EXPECT_NE(Thread("b"), nullptr);
  EXPECT_EQ(Thread("c"), nullptr);
  EXPECT_EQ(Polls().count(3), 0u);
  EXPECT_EQ(runner_->config().ports.size(), 3u);
  ASSERT_TRUE(Polling(4, 3));
  ASSERT_TRUE(Polling(2, 3));
  ASSERT_TRUE(Polling(1, a_polls + 3));
}

// What a key's row says a reload does with it: a device's setting restarts
// its port only, the ports' timing outside "ports" restarts every port, a
// changed digital input is set on the running set.
TEST_F(RunnerReload, EachChangedKeyDoesWhatItsRowSays) {
  config_["ports"].append(Port("a", 1));
  config_["ports"].append(Port("b", 2));
  Start();
  ASSERT_TRUE(Polling(1, 1));

  Json::Value settings = config_;
  settings["ports"][1]["devices"][0]["settings"]["mode"] = 2;
  EXPECT_EQ(Reload(settings), "reloaded site.json: 1 port(s) kept, 1 restarted, 0 added, 0 removed");
  EXPECT_EQ(Opens("a"), 1);
  EXPECT_EQ(Opens("b"), 2);

  Json::Value timing = settings;
  int opens = 1;
  for (const char* key : {"probe_timeout_ms", "busy_poll_interval_ms"}) {
    SCOPED_TRACE(key);
    timing[key] = 40;
    EXPECT_EQ(Reload(timing), "reloaded site.json: 0 port(s) kept, 2 restarted, 0 added, 0 removed");
    ++opens;
    EXPECT_EQ(Opens("a"), opens);
    EXPECT_EQ(Opens("b"), opens + 1);
  }

  Json::Value input = timing;
  input["digital_inputs"]["0"] = 1;
  EXPECT_EQ(Reload(input), "reloaded site.json: 2 port(s) kept, 0 restarted, 0 added, 0 removed");
  EXPECT_EQ(runner_->controller()->ReadDi(0), 1);
  EXPECT_EQ(Opens("a"), opens);
}

TEST_F(RunnerReload, AKeyThatTakesARestartRefusesTheWholeReload) {
  config_["ports"].append(Port("a", 1));
  Start();
  ASSERT_TRUE(Polling(1, 1));
  const struct {
    const char* key;
    Json::Value value;
    const char* named;
  } cases[] = {
      {"data_dir", dir_.File("elsewhere"), "data_dir"},          {"journal_mode", "delete", "journal_mode"},
      {"cache_write_interval_s", 5, "cache_write_interval_s"},   {"event_indexes", "always", "event_indexes"},
      {"control_socket", dir_.File("q.sock"), "control_socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json::Value next = config_;
    next["ports"].append(Port("b", 2));  // would be added, were the file taken
    next[c.key] = c.value;
    try {
      Reload(next);
      ADD_FAILURE() << "reloaded";
    } catch (const qelhost::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("site.json: ") + c.named + ": changed; that takes a restart, not a reload");
    }
  }
  // Nested rows name the key that changed.
  Json::Value retention = config_;
  retention["retention"]["days"] = 30;
  EXPECT_THAT([&] { Reload(retention); },
              ::testing::ThrowsMessage<qelhost::ConfigError>(HasSubstr("retention.days: changed")));
  Json::Value uplink = config_;
  uplink["uplink"]["host"] = "broker";
  uplink["uplink"]["site"] = "north-7";
  EXPECT_THAT([&] { Reload(uplink); },
              ::testing::ThrowsMessage<qelhost::ConfigError>(HasSubstr("site.json: uplink: changed")));

  EXPECT_EQ(Opens("a"), 1);
  EXPECT_EQ(Opens("b"), 0);
  EXPECT_EQ(runner_->config().ports.size(), 1u);
  EXPECT_TRUE(Polling(1, Polls()[1] + 3)) << "the running set goes on";
}

// A changed port that cannot start runs on with its previous settings; a new
// one that cannot start is left out. The reload says what was not applied.
TEST_F(RunnerReload, APortThatCannotStartGetsItsPreviousSettingsBack) {
  config_["ports"].append(Port("a", 1));
  Start();
  ASSERT_TRUE(Polling(1, 1));

  Json::Value next = config_;
  next["ports"][0]["devices"][0]["settings"]["reject"] = true;
  next["ports"][0]["reply_timeout_ms"] = 70;
  next["ports"].append(Port("e", 5));
  lines_.Refuse(Device("e"));
  EXPECT_THAT(
      [&] { Reload(next); },
      ::testing::ThrowsMessage<qelhost::ReloadPartlyApplied>(::testing::AllOf(
          HasSubstr("reloaded site.json: 0 port(s) kept, 0 restarted, 0 added, 0 removed, 1 put back, 0 failed; "
                    "not applied: " +
                    Device("a") + ": put back with its previous settings: "),
          HasSubstr("ports[0].devices[0].settings: the device rejects them"),
          HasSubstr(Device("e") + ": a new port, left out: serial port " + Device("e") + " cannot be opened"))));
  ASSERT_EQ(runner_->config().ports.size(), 1u);
  const qelhost::PortConfig& port = runner_->config().ports[0];
  EXPECT_EQ(port.device, Device("a"));
  EXPECT_EQ(port.reply_timeout_ms, 0);
  EXPECT_FALSE(port.devices[0].settings.isMember("reject"));
  EXPECT_EQ(Opens("a"), 3) << "at start, with the new settings, with the old ones again";
  EXPECT_EQ(Polls().count(5), 0u);
  EXPECT_TRUE(Polling(1, 3));

  // The settings put back are the running ones: the same file again is a
  // change once more, and without the fault it is taken.
  next["ports"][0]["devices"][0]["settings"].removeMember("reject");
  next["ports"].resize(1);
  EXPECT_EQ(Reload(next), "reloaded site.json: 0 port(s) kept, 1 restarted, 0 added, 0 removed");
  EXPECT_EQ(runner_->config().ports[0].reply_timeout_ms, 70);
}

// A changed port whose line opens neither with its new settings nor with its
// old ones (another program holds it) is not dropped: it stays listed with
// its door, not open, on its old settings, and its thread keeps trying.
class RunnerReloadFailedPort : public RunnerReload {
 protected:
  void StartAndFailPortA() {
    config_["ports"].append(Port("a", 1));
    config_["ports"].append(Port("b", 2));
    Start();
    ASSERT_TRUE(Polling(1, 1));
    changed_ = config_;
    changed_["ports"][0]["reply_timeout_ms"] = 70;
    lines_.Refuse(Device("a"));
    EXPECT_THAT([&] { Reload(changed_); },
                ::testing::ThrowsMessage<qelhost::ReloadPartlyApplied>(::testing::AllOf(
                    HasSubstr("reloaded site.json: 1 port(s) kept, 0 restarted, 0 added, 0 removed, 0 put back, 1 "
                              "failed; not applied: " +
                              Device("a") + ": failed: cannot start with the new settings (serial port " + Device("a") +
                              " cannot be opened)"),
                    HasSubstr("kept with them, not open, tried again every poll interval"))));
  }
  // The door on port "a" as the status shows it.
  Json::Value DoorA() {
    Json::Value request(Json::objectValue);
    request["cmd"] = "status";
    const Json::Value status = runner_->AnswerControlRequest(request);
    for (const Json::Value& d : status["devices"]) {
      if (d["data_id"].asUInt() == 1) return d;
    }
    return Json::Value();
  }
  Json::Value changed_;
};

TEST_F(RunnerReloadFailedPort, StaysListedNotOpenAndOpensOnceItCan) {
  StartAndFailPortA();
  const Json::Value door = DoorA();
  ASSERT_TRUE(door.isObject()) << "the door is still listed";
  EXPECT_EQ(door["port"].asString(), Device("a"));
  EXPECT_FALSE(door["port_open"].asBool());
  EXPECT_EQ(door["link"]["polls"].asUInt64(), 0u);
  ASSERT_EQ(runner_->config().ports.size(), 2u);
  EXPECT_EQ(runner_->config().ports[0].reply_timeout_ms, 0) << "its previous settings";
  EXPECT_TRUE(Polling(2, Polls()[2] + 3)) << "the other port goes on";

  // No reload needed: the port's thread opens it once it can.
  lines_.Refuse(Device("a"), false);
  EXPECT_TRUE(WaitUntil([&] { return DoorA()["port_open"].asBool(); }));
  EXPECT_TRUE(Polling(1, 3));
}

// A later reload starts a failed port anew whatever the file says of it:
// the file it failed on, once the port can open, or the unchanged one.
TEST_F(RunnerReloadFailedPort, ALaterReloadBringsItBack) {
  StartAndFailPortA();
  lines_.Refuse(Device("a"), false);
  EXPECT_EQ(Reload(changed_), "reloaded site.json: 1 port(s) kept, 1 restarted, 0 added, 0 removed");
  EXPECT_EQ(runner_->config().ports[0].reply_timeout_ms, 70);
  EXPECT_TRUE(Polling(1, 3));
  EXPECT_EQ(Reload(changed_), "reloaded site.json: 2 port(s) kept, 0 restarted, 0 added, 0 removed")
      << "a port back in order is kept again";

  lines_.Refuse(Device("a"));
  Json::Value back = changed_;
  back["ports"][0]["reply_timeout_ms"] = 90;
  EXPECT_THROW(Reload(back), qelhost::ReloadPartlyApplied);
  lines_.Refuse(Device("a"), false);
  EXPECT_EQ(Reload(changed_), "reloaded site.json: 1 port(s) kept, 1 restarted, 0 added, 0 removed")
      << "the file it runs with, unchanged";
  EXPECT_TRUE(Polling(1, 3));
}

// {"cmd": "reload"} goes to the handler the service loop gives, holding no
// lock (the reload it waits for takes the devices lock); a runner without
// one refuses it.
TEST_F(RunnerReload, AReloadRequestIsAnsweredWithItsOutcome) {
  config_["ports"].append(Port("a", 1));
  Json::Value request(Json::objectValue);
  request["cmd"] = "reload";
  Start();
  EXPECT_THAT([&] { runner_->AnswerControlRequest(request); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("takes no reload requests")));

  runner_ = std::make_unique<qelhost::Runner>(Parse(config_));
  runner_->SetLineOpener([this](const std::string& device, int baud) { return lines_.Open(device, baud); });
  qelhost::ReloadResult outcome{true, "reloaded site.json: 1 port(s) kept"};
  runner_->SetReloadHandler([&] {
    // As a reload would: the devices lock is free.
    runner_->Status();
    return outcome;
  });
  runner_->Start();
  EXPECT_EQ(runner_->AnswerControlRequest(request)["summary"].asString(), "reloaded site.json: 1 port(s) kept");
  outcome = {false, "reload refused, the running configuration is kept: site.json: data_dir: changed"};
  EXPECT_THAT([&] { runner_->AnswerControlRequest(request); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("reload refused")));
}

// What network commands may do is applied live; a client key file that
// cannot be used refuses the reload with nothing changed, and taking
// commands or not, or the unit's key, takes a restart.
TEST_F(RunnerReload, TheCommandsKeysAreAppliedLiveButTheUnitKeyTakesARestart) {
  std::filesystem::create_directory(dir_.File("clients"));
  remote::PrivateKey::Generate().Write(dir_.File("unit.key"), dir_.File("unit.key.pub"));
  remote::PrivateKey::Generate().Write(dir_.File("central.key"), dir_.File("clients/central-1.pub"));
  config_["ports"].append(Port("a", 1));
  // A broker that is not there: the uplink keeps trying, the runner runs.
  config_["uplink"]["host"] = "127.0.0.1";
  config_["uplink"]["port"] = 1;
  config_["uplink"]["site"] = "north-7";
  Json::Value& commands = config_["commands"];
  commands["unit_key"] = dir_.File("unit.key");
  commands["clients_dir"] = dir_.File("clients");
  commands["clients"]["central-1"]["operations"].append("status");
  commands["clients"]["central-1"]["doors"] = "all";
  Start();
  Json::Value request(Json::objectValue);
  request["cmd"] = "status";
  const Json::Value status = runner_->AnswerControlRequest(request);
  ASSERT_TRUE(status.isMember("commands")) << status.toStyledString();
  EXPECT_EQ(status["commands"]["received"].asUInt64(), 0u);
  EXPECT_EQ(status["commands"]["unit_key"].asString(),
            remote::PublicKey::FromFile(dir_.File("unit.key.pub")).Fingerprint());

  Json::Value live = config_;
  live["commands"]["window_s"] = 30;
  live["commands"]["clients"]["central-1"]["rate_per_minute"] = 5;
  EXPECT_THAT(Reload(live), HasSubstr("1 port(s) kept"));

  Json::Value no_key = live;
  no_key["commands"]["clients"]["central-2"] = live["commands"]["clients"]["central-1"];
  EXPECT_THAT([&] { Reload(no_key); },
              ::testing::ThrowsMessage<qelhost::ConfigError>(HasSubstr("commands.clients.central-2: its key file")));

  Json::Value other_key = live;
  other_key["commands"]["unit_key"] = dir_.File("central.key");
  EXPECT_THAT([&] { Reload(other_key); }, ::testing::ThrowsMessage<qelhost::ConfigError>(
                                              HasSubstr("commands.unit_key: changed; that takes a restart")));
  Json::Value none = live;
  none.removeMember("commands");
  EXPECT_THAT([&] { Reload(none); }, ::testing::ThrowsMessage<qelhost::ConfigError>(
                                         HasSubstr("site.json: commands: changed; that takes a restart")));
  EXPECT_TRUE(runner_->AnswerControlRequest(request).isMember("commands"));
}

}  // namespace
