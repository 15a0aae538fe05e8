// The uplink's way in for network commands, against Debian's mosquitto on
// loopback: what it subscribes to reaches the handler (after a broker that
// forgot every session, too) and nothing else does; Publish from a thread
// of the caller's arrives beside the outbox's events.
#include <mosquitto.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo/subprocess.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_recorder.h"
#include "tests/support/temp_dir.h"
#include "uplink/uplink.h"

namespace uplink_commands_test {

using qelhost::WaitFor;

constexpr int kLongWait = 60000;
constexpr char kRequestTopic[] = "qel/north-7/request";

// A plain client that publishes QoS 1 messages and waits for each PUBACK.
class Publisher {
 public:
  explicit Publisher(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* p = static_cast<Publisher*>(self);
      std::lock_guard<std::mutex> lock(p->mutex_);
      ++p->acked_;
      p->changed_.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 5);
    mosquitto_loop_start(mosq_);
  }
  ~Publisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // True once the broker acknowledged it.
  bool Send(const std::string& topic, const std::string& payload) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int before = acked_;
    lock.unlock();
    // Refused while the connection is still being made: tried again.
    const bool taken = WaitFor(
        [&] {
          return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                   false) == MOSQ_ERR_SUCCESS;
        },
        kLongWait);
    lock.lock();
    return taken && changed_.wait_for(lock, std::chrono::milliseconds(kLongWait), [&] { return acked_ > before; });
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int acked_ = 0;
};

class UplinkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MqttBroker::Available()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)";
    broker_ = std::make_unique<MqttBroker>(dir_.path());
    broker_->Start();
  }

  std::unique_ptr<uplink::Uplink> MakeUplink() {
    Json::Value j(Json::objectValue);
    j["host"] = "127.0.0.1";
    j["port"] = broker_->port();
    j["site"] = "north-7";
    j["topic_prefix"] = "qel";
    j["keepalive_s"] = 5;
    // Without an event table the outbox keeps failing, which is no matter
    // here: the connection is the session's.
    return std::make_unique<uplink::Uplink>(uplink::ParseUplinkConfig(j), dir_.File("none.db"),
                                            dir_.File("uplink.acked"), nullptr,
                                            [](const std::string& line) { std::cerr << line << std::endl; });
  }

  struct Received {
    std::string topic, payload;
  };
  std::vector<Received> TakenIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  uplink::MessageHandler Handler() {
    return [this](const std::string& topic, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({topic, payload});
    };
  }
  // Sends `payload` on the request topic until the handler has it: right
  // after a connection the uplink's subscription may still be on its way.
  bool Deliver(Publisher& publisher, const std::string& payload) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!publisher.Send(kRequestTopic, payload)) return false;
      if (WaitFor(
              [&] {
                for (const Received& r : TakenIn()) {
                  if (r.payload == payload) return true;
                }
                return false;
              },
              500)) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<MqttBroker> broker_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

TEST_F(UplinkCommands, TheSubscribedTopicReachesTheHandlerAndNothingElseDoesAlsoAfterABrokerRestart) {
  auto link = MakeUplink();
  link->Subscribe(kRequestTopic, Handler());
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return link->Figures().connected; }, kLongWait));
  Publisher publisher(broker_->port());
  // Sent before the request on one connection, so they would come first.
  for (const char* topic : {"qel/north-7/other", "qel/north-7/request/more", "qel/south-1/request", "qel/north-7"}) {
    ASSERT_TRUE(publisher.Send(topic, "not for the uplink")) << topic;
  }
  ASSERT_TRUE(Deliver(publisher, "{\"first\":1}"));
  for (const Received& r : TakenIn()) {
    EXPECT_EQ(r.topic, kRequestTopic);
    EXPECT_NE(r.payload, "not for the uplink");
  }

  // A broker that forgot every session knows no subscription of the
  // uplink's: the next connection makes it again.
  broker_->Kill();
  broker_->ForgetSessions();
  ASSERT_TRUE(WaitFor([&] { return !link->Figures().connected; }, kLongWait));
  broker_->Start();
  ASSERT_TRUE(WaitFor([&] { return link->Figures().connected && link->Figures().connects >= 2; }, kLongWait));
  Publisher again(broker_->port());
  EXPECT_TRUE(Deliver(again, "{\"second\":2}"));
  link->Stop();
}

TEST_F(UplinkCommands, PublishFromAnotherThreadArrivesApartFromTheEventFigures) {
  MqttRecorder recorder(broker_->port(), "qel/#");
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.subscriptions() > 0; }, kLongWait));
  auto link = MakeUplink();
  EXPECT_FALSE(link->Publish("qel/north-7/reply/c1", "early")) << "no client before Start";
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return link->Figures().connected; }, kLongWait));
  bool taken = false;
  std::thread caller([&] { taken = link->Publish("qel/north-7/reply/c1", "{\"ok\":true}"); });
  caller.join();
  EXPECT_TRUE(taken);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.Last("qel/north-7/reply/c1") == "{\"ok\":true}"; }, kLongWait));
  for (const MqttRecorder::Message& m : recorder.Messages()) {
    if (m.topic == "qel/north-7/reply/c1") {
      EXPECT_FALSE(m.retain);
    }
  }
  EXPECT_EQ(link->Figures().published, 0u);
  link->Stop();
  EXPECT_FALSE(link->Publish("qel/north-7/reply/c1", "late")) << "no client after Stop";
}

}  // namespace uplink_commands_test
