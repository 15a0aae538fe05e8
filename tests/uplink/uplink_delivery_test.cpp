// The uplink against Debian's mosquitto on loopback, with a subscriber that
// records everything: every stored event arrives at least once, first
// arrivals in id order per door, through each fault; duplicates are counted
// and printed, and may only be events that were in flight at the fault.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "demo/subprocess.h"
#include "door/event/hxwpa31_event_mapping.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_recorder.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"
#include "uplink/ack_file.h"
#include "uplink/mqtt_session.h"
#include "uplink/uplink.h"

namespace {

using qelhost::WaitFor;

constexpr char kSite[] = "north-7";
constexpr char kPrefix[] = "qel";
constexpr int kWait = 60000;

class UplinkDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MqttBroker::Available()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)";
    std::ofstream(dir_.File("QelDevice.db")).close();  // an empty file is an empty database
    db_ = std::make_unique<SqlFile>(dir_.File("QelDevice.db"));
    db_->Exec("PRAGMA journal_mode=WAL");
    db_->Exec(store::object_traits<hxwpa31_event>::create_statement);
    broker_ = std::make_unique<MqttBroker>(dir_.path(), tls_);
  }

  void StartBroker() { broker_->Start(); }

  uplink::UplinkConfig Config() const {
    Json::Value j(Json::objectValue);
    j["host"] = "127.0.0.1";
    j["port"] = broker_->port();
    j["site"] = kSite;
    j["topic_prefix"] = kPrefix;
    j["keepalive_s"] = 5;  // the client library's least
    for (const auto& extra : extra_.getMemberNames()) j[extra] = extra_[extra];
    return uplink::ParseUplinkConfig(j);
  }

  std::unique_ptr<uplink::Uplink> StartUplink(uplink::UplinkConfig config) {
    auto link = std::make_unique<uplink::Uplink>(
        config, dir_.File("QelDevice.db"), AckFile(),
        [] {
          return std::vector<uplink::DoorState>{{17, "online", "closed"}, {18, "offline", Json::Value()}};
        },
        [this](const std::string& line) {
          std::cerr << line << std::endl;
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(line);
        });
    link->Start();
    return link;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }
  std::unique_ptr<uplink::Uplink> StartUplink() { return StartUplink(Config()); }

  std::unique_ptr<MqttRecorder> Record(const std::string& ca_file = "") {
    auto recorder = std::make_unique<MqttRecorder>(broker_->port(), std::string(kPrefix) + "/#", "recorder", ca_file);
    EXPECT_TRUE(recorder->WaitFor([&] { return recorder->subscriptions() > 0; }, kWait));
    return recorder;
  }

  // `count` events, alternating between doors 17 and 18, each in its own
  // transaction as the plug-in stores them.
  void Store(int count) {
    for (int i = 0; i < count; ++i) {
      const unsigned door = (stored_count_ % 2 == 0) ? 17 : 18;
      ++stored_count_;
      db_->Exec("INSERT INTO \"hxwpa31_event\" VALUES (NULL, " + std::to_string(door) +
                ", '2024-03-05 14:07:00', 5, 1, '" + std::to_string(1000000 + stored_count_) + "', '刷卡开门')");
      stored_[door].push_back(sqlite3_last_insert_rowid(db_->handle()));
    }
  }
  std::int64_t StoredTotal() const { return stored_count_; }

  std::int64_t ReceivedFirst(const MqttRecorder& r) const {
    std::set<std::int64_t> ids;
    for (const auto& door : r.EventIds()) ids.insert(door.second.begin(), door.second.end());
    return static_cast<std::int64_t>(ids.size());
  }

  bool AllReceived(const MqttRecorder& r) const { return ReceivedFirst(r) == StoredTotal(); }

  // Whether every stored event above `id` has arrived.
  bool AllReceivedAbove(const MqttRecorder& r, std::int64_t id) const {
    std::set<std::int64_t> ids;
    for (const auto& door : r.EventIds()) ids.insert(door.second.begin(), door.second.end());
    for (const auto& door : stored_) {
      for (const std::int64_t stored : door.second) {
        if (stored > id && ids.count(stored) == 0) return false;
      }
    }
    return true;
  }

  // Checks and prints what the subscriber saw. Every duplicate must be
  // near the fault: above `acked_before_fault` less what may be in flight
  // on the way in (the uplink's window) and on the way out (the broker's
  // window towards the subscriber, whose acknowledgements a fault of the
  // broker may lose too). An event at or below `broker_lost_up_to` that never
  // arrived was taken by the broker and lost with its sessions: the uplink
  // rightly never sends what was acknowledged again, so that is counted apart.
  // Returns the duplicates.
  std::int64_t Verify(const std::string& fault, const MqttRecorder& r, std::int64_t acked_before_fault,
                      std::int64_t broker_lost_up_to = 0) {
    constexpr std::int64_t kInFlight = 100 + 100;
    const std::int64_t near = acked_before_fault - kInFlight;
    const auto received = r.EventIds();
    std::int64_t duplicates = 0, missing = 0, lost_by_broker = 0;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = 0;
    for (const auto& door : stored_) {
      const auto it = received.find(door.first);
      const std::vector<std::int64_t> got = it == received.end() ? std::vector<std::int64_t>() : it->second;
      const DeliveryCount count = CountDelivery(got, door.second);
      const std::set<std::int64_t> arrived(got.begin(), got.end());
      std::int64_t door_missing = 0;
      for (const std::int64_t id : door.second) {
        if (arrived.count(id) != 0) continue;
        ++(id <= broker_lost_up_to ? lost_by_broker : door_missing);
      }
      EXPECT_EQ(door_missing, 0) << fault << ": door " << door.first;
      EXPECT_EQ(count.out_of_order, 0) << fault << ": door " << door.first;
      duplicates += count.duplicates;
      missing += door_missing;
      std::set<std::int64_t> seen;
      for (const std::int64_t id : got) {
        if (seen.insert(id).second) continue;
        EXPECT_GT(id, near) << fault << ": a duplicate far from the fault";
        lowest = std::min(lowest, id);
        highest = std::max(highest, id);
      }
    }
    std::cout << "uplink fault '" << fault << "': stored " << StoredTotal() << ", messages received " <<
        [&] {
          std::int64_t n = 0;
          for (const auto& d : received) n += static_cast<std::int64_t>(d.second.size());
          return n;
        }() << ", duplicates "
              << duplicates;
    if (duplicates > 0) std::cout << " (ids " << lowest << " to " << highest << ")";
    std::cout << ", acknowledged before the fault " << acked_before_fault << ", missing " << missing;
    if (broker_lost_up_to > 0) std::cout << ", lost by the broker after it acknowledged them " << lost_by_broker;
    std::cout << std::endl;
    return duplicates;
  }

  std::string AckFile() const { return dir_.File("uplink.acked"); }

  TempDir dir_;
  std::optional<MqttBroker::Tls> tls_;
  Json::Value extra_{Json::objectValue};
  std::unique_ptr<SqlFile> db_;
  std::unique_ptr<MqttBroker> broker_;
  std::map<unsigned, std::vector<std::int64_t>> stored_;
  std::int64_t stored_count_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(UplinkDelivery, LiveEventsCarryTheirRowAndTheDoorsAndUnitPublishTheirStatus) {
  StartBroker();
  auto recorder = Record();
  auto link = StartUplink();
  Store(6);
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  Verify("none", *recorder, StoredTotal());

  Json::Value event;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string payload = recorder->Last("qel/north-7/door/18/event");
  ASSERT_TRUE(reader->parse(payload.data(), payload.data() + payload.size(), &event, &errors)) << payload;
  EXPECT_EQ(event["id"].asInt64(), stored_[18].back());
  EXPECT_EQ(event["site"].asString(), kSite);
  EXPECT_EQ(event["data_id"].asUInt(), 18u);
  EXPECT_EQ(event["EventTime"].asString(), "2024-03-05 14:07:00");
  EXPECT_EQ(event["ReaderChannel"].asInt(), 5);
  EXPECT_EQ(event["EventType"].asInt(), 1);
  EXPECT_EQ(event["CardNo"].asString(), "1000006");
  EXPECT_EQ(event["Reason"].asString(), "刷卡开门");

  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->Last("qel/north-7/status") == "online"; }, kWait));
  ASSERT_TRUE(recorder->WaitFor(
      [&] {
        return recorder->Last("qel/north-7/door/17/status").find("\"last_event\":{\"CardNo\":\"1000005\"") !=
               std::string::npos;
      },
      kWait));
  Json::Value status;
  const std::string door = recorder->Last("qel/north-7/door/17/status");
  ASSERT_TRUE(reader->parse(door.data(), door.data() + door.size(), &status, &errors)) << door;
  EXPECT_EQ(status["link"].asString(), "online");
  EXPECT_EQ(status["door"].asString(), "closed");
  EXPECT_EQ(status["last_event"]["id"].asInt64(), stored_[17].back());

  // The acknowledged id reaches its file, and nothing is left behind.
  ASSERT_TRUE(WaitFor(
      [&] {
        const uplink::UplinkFigures f = link->Figures();
        return f.connected && f.acked_id == stored_[18].back() && f.backlog == 0 &&
               uplink::ReadAckedId(AckFile()) == f.acked_id;
      },
      kWait));

  // A clean stop says "offline" itself.
  link->Stop();
  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->Last("qel/north-7/status") == "offline"; }, kWait));
}

TEST_F(UplinkDelivery, EventsStoredWhileTheBrokerIsDownWaitAndGoInIdOrderAtTheBoundedRate) {
  Store(300);
  extra_["backlog_rate"] = 200;
  auto link = StartUplink();  // no broker yet: it keeps trying
  ASSERT_TRUE(WaitFor([&] { return link->Figures().backlog == 300 && !link->Figures().last_error.empty(); }, kWait));
  EXPECT_FALSE(link->Figures().connected);
  StartBroker();
  auto recorder = Record();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // 300 events at 200 a second take at least a second (the first 20 may
  // go at once).
  EXPECT_GT(seconds, 1.2);
  Verify("broker down at start", *recorder, 0);
}

TEST_F(UplinkDelivery, BrokerStoppedMidBacklogAndRestarted) {
  StartBroker();
  auto recorder = Record();
  Store(3000);
  extra_["backlog_rate"] = 2000;
  auto link = StartUplink();
  ASSERT_TRUE(recorder->WaitFor([&] { return ReceivedFirst(*recorder) >= 500; }, kWait));
  const std::int64_t acked = link->AckedId();
  broker_->Stop();
  ASSERT_TRUE(WaitFor([&] { return !link->Figures().connected; }, kWait));
  Store(100);  // while it is away
  broker_->Start();
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  Verify("broker stopped mid-backlog, restarted", *recorder, acked);
}

TEST_F(UplinkDelivery, BrokerRestartedWithoutItsSessions) {
  StartBroker();
  auto recorder = Record();
  Store(3000);
  extra_["backlog_rate"] = 2000;
  // The subscriber must have subscribed again before the uplink resends:
  // the broker keeps nothing for a subscriber it no longer knows. Its own
  // retry comes after 1 s; this leaves a loaded machine a wide margin.
  extra_["reconnect_delay_s"] = 15;
  auto link = StartUplink();
  ASSERT_TRUE(recorder->WaitFor([&] { return ReceivedFirst(*recorder) >= 500; }, kWait));
  // Paused first, so that what is in flight stays unacknowledged, then
  // gone with everything it knew.
  broker_->Pause();
  const std::int64_t acked = link->AckedId();
  broker_->Kill();
  broker_->ForgetSessions();
  ASSERT_TRUE(WaitFor([&] { return !link->Figures().connected; }, kWait));
  // Acknowledgements already on their way when the broker stopped are
  // taken in before the loss is seen; what the broker acknowledged but had
  // not passed on to the subscriber died with it. Everything after that
  // must come again.
  const std::int64_t taken_by_broker = link->AckedId();
  const int subscribed = recorder->subscriptions();
  broker_->Start();
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->subscriptions() > subscribed; }, kWait));
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceivedAbove(*recorder, taken_by_broker); }, kWait));
  ASSERT_TRUE(WaitFor([&] { return link->Figures().backlog == 0; }, kWait));
  Verify("broker restarted without persistence", *recorder, acked, taken_by_broker);
}

TEST_F(UplinkDelivery, BrokerPausedLongerThanTheKeepAlive) {
  StartBroker();
  auto recorder = Record();
  auto link = StartUplink();
  Store(50);
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  // Paused right after the broker's last acknowledgement: the client
  // library alone would ping 5 s later and give up 5 s after that.
  ASSERT_TRUE(WaitFor([&] { return link->AckedId() == stored_[18].back(); }, kWait));
  const std::int64_t acked = link->AckedId();
  broker_->Pause();
  const auto paused = std::chrono::steady_clock::now();
  Store(50);
  // Keep-alive 5 s: the uplink gives the connection up on its own, after
  // 7.5 s of silence.
  ASSERT_TRUE(WaitFor([&] { return !link->Figures().connected; }, kWait));
  const double silent_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
  std::cout << "a paused broker given up after " << silent_s << " s" << std::endl;
  EXPECT_LT(silent_s, 8.7);
  EXPECT_GT(silent_s, 6.0) << "a healthy connection's pings count as the broker's answers";
  EXPECT_NE(link->Figures().last_error.find("1.5 times the keep-alive"), std::string::npos)
      << link->Figures().last_error;
  Store(50);
  broker_->Resume();
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  ASSERT_TRUE(WaitFor([&] { return link->Figures().connected && link->Figures().backlog == 0; }, kWait));
  Verify("broker paused past the keep-alive", *recorder, acked);
}

// What the client was handed before the stop is acknowledged before the
// acknowledged id is kept: a restart sends none of it again.
TEST_F(UplinkDelivery, ACleanStopInTheMiddleOfADrainSendsNothingTwice) {
  StartBroker();
  auto recorder = Record();
  Store(4000);
  extra_["backlog_rate"] = 2000;
  auto link = StartUplink();
  ASSERT_TRUE(recorder->WaitFor([&] { return ReceivedFirst(*recorder) >= 500; }, kWait));
  link->Stop();
  const std::int64_t kept = uplink::ReadAckedId(AckFile());
  EXPECT_EQ(kept, link->AckedId());
  link = StartUplink();
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  EXPECT_EQ(Verify("clean stop mid-drain", *recorder, kept), 0);
}

// The service's stop is promised well under two seconds: the waits for
// the acknowledgements and for "offline" share one budget, also when the
// broker is connected and answers nothing.
TEST_F(UplinkDelivery, AStopWithTheBrokerConnectedButSilentStaysWellUnderTwoSeconds) {
  StartBroker();
  auto recorder = Record();
  auto link = StartUplink();
  Store(20);
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  broker_->Pause();
  Store(20);
  ASSERT_TRUE(WaitFor([&] { return link->Figures().published == 40; }, kWait));
  ASSERT_TRUE(link->Figures().connected);
  const auto begin = std::chrono::steady_clock::now();
  link->Stop();
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  broker_->Resume();
  std::cout << "stop against a silent broker took " << stop_s << " s" << std::endl;
  EXPECT_LT(stop_s, 1.8);
  // Nothing it did not see acknowledged is counted as sent.
  EXPECT_LE(uplink::ReadAckedId(AckFile()), stored_[18][9]);
}

TEST_F(UplinkDelivery, RunnerKilledMidPublishResumesFromItsAcknowledgedId) {
  StartBroker();
  auto recorder = Record();
  Store(4000);
  Json::Value j(Json::objectValue);
  j["host"] = "127.0.0.1";
  j["port"] = broker_->port();
  j["site"] = kSite;
  j["topic_prefix"] = kPrefix;
  j["backlog_rate"] = 2000;
  std::ofstream(dir_.File("uplink.json")) << j;
  const std::vector<std::string> argv = {UPLINK_CHILD_EXE, dir_.File("uplink.json"), dir_.File("QelDevice.db"),
                                         AckFile()};
  auto child = std::make_unique<qelhost::Subprocess>(argv, dir_.File("child-1.log"));
  // Killed once part of the backlog is acknowledged and kept.
  ASSERT_TRUE(WaitFor([&] { return uplink::ReadAckedId(AckFile()) >= 1000; }, kWait));
  child->Signal(SIGKILL);
  int status;
  ASSERT_TRUE(child->Wait(kWait, status));
  const std::int64_t kept = uplink::ReadAckedId(AckFile());
  // The broker says it for a unit that vanished: its last will.
  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->Last("qel/north-7/status") == "offline"; }, kWait));
  Store(100);
  child = std::make_unique<qelhost::Subprocess>(argv, dir_.File("child-2.log"));
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->Last("qel/north-7/status") == "online"; }, kWait));
  Verify("runner killed mid-publish", *recorder, kept);
}

TEST_F(UplinkDelivery, AnAcknowledgedIdAboveEveryRowIsReportedNotGuessed) {
  // A database replaced under a kept acknowledged id: its rows would wait
  // until their ids pass it.
  StartBroker();
  uplink::WriteAckedId(AckFile(), 500);
  Store(3);
  auto link = StartUplink();
  ASSERT_TRUE(WaitFor(
      [&] { return link->Figures().last_error.find("below the acknowledged id 500") != std::string::npos; }, kWait))
      << link->Figures().last_error;
  EXPECT_EQ(link->AckedId(), 500);
}

TEST_F(UplinkDelivery, TlsBrokerWithAnotherCaIsRefusedAndItsOwnCaIsAccepted) {
  broker_ = std::make_unique<MqttBroker>(dir_.path(), MqttBroker::MakeCertificates(dir_.path()));
  StartBroker();
  auto recorder = Record(dir_.File("ca.crt"));
  Store(20);
  Json::Value tls(Json::objectValue);
  tls["ca_file"] = dir_.File("other.crt");
  extra_["tls"] = tls;
  extra_["host"] = "localhost";
  auto refused = StartUplink();
  ASSERT_TRUE(WaitFor([&] { return !refused->Figures().last_error.empty(); }, kWait));
  std::cout << "uplink with the wrong CA: " << refused->Figures().last_error << std::endl;
  EXPECT_FALSE(refused->Figures().connected);
  EXPECT_EQ(refused->Figures().connects, 0u);
  EXPECT_EQ(ReceivedFirst(*recorder), 0);
  refused->Stop();

  // What the status shows is the cause the client logged, and each retry
  // adds no line of its own.
  std::vector<std::string> lines;
  uplink::UplinkLogger logger([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    lines.push_back(line);
  });
  uplink::MqttSession session(Config(), logger, {});
  session.Open("");
  session.Start();
  ASSERT_TRUE(WaitFor([&] { return session.attempts() >= 3; }, kWait));
  session.Stop(std::chrono::steady_clock::now());
  EXPECT_NE(logger.last_fault().find("certificate verify failed"), std::string::npos) << logger.last_fault();
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    int faults = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("A TLS error occurred"), std::string::npos) << line;
      if (line.find("certificate verify failed") != std::string::npos) ++faults;
    }
    EXPECT_EQ(faults, 1);
  }

  tls["ca_file"] = dir_.File("ca.crt");
  extra_["tls"] = tls;
  auto link = StartUplink();
  ASSERT_TRUE(recorder->WaitFor([&] { return AllReceived(*recorder); }, kWait));
  Verify("TLS, the broker's own CA", *recorder, 0);
}

}  // namespace
