// Faults of the store, the stop and the control socket, end to end: the
// built runner with the real doortavo.so against doortavo-sim on a pty. Each
// test swipes cards the controller holds until the device acknowledges them,
// puts the fault on, takes it off, and then counts: every card delivered is
// stored exactly once. Each prints one "figures:" line for the robustness
// table.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/control_server.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/fault_mounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSwipeReason[] = "正常打卡";
constexpr char kOpeningReason[] = "开关门记录-开启";
// Generous: a loaded machine, sanitizers.
constexpr int kSettleMs = 30000;
// Two readouts under a fault take a few rounds.
constexpr int kTryMs = 15000;
// Cards are numbered from here, one per swipe, so each row names its swipe.
constexpr unsigned int kFirstCard = 1000000;

struct Count {
  std::size_t stored = 0;   // rows of the swiped cards
  std::size_t lost = 0;     // swiped cards without a row
  std::size_t doubled = 0;  // rows beyond the first for one card and time
};

class Faults : public e2e::EndToEnd {
 protected:
  // Starts the simulator and a runner on the bench (poll every 200 ms).
  void StartBench() {
    StartSim();
    WriteConfig(0);
    StartRunner();
  }

  // `n` more swipes with cards following the last ones.
  void Swipe(unsigned int n) {
    const Json::Value reply =
        Sim("swipes " + std::to_string(n) + " 0 " + std::to_string(kFirstCard + swiped_) + " 10:00");
    ASSERT_TRUE(reply["ok"].asBool()) << qelhost::CompactJson(reply);
    swiped_ += n;
  }

  Count CountSwipes() {
    Count count;
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const qelhost::EventRow& row : Rows()) {
      if (row.Reason != kSwipeReason) continue;
      if (++seen[{row.CardNo, row.EventTime}] > 1) ++count.doubled;
    }
    std::set<std::string> cards;
    for (const auto& entry : seen) cards.insert(entry.first.first);
    for (unsigned int i = 0; i < swiped_; ++i) {
      if (cards.count(std::to_string(kFirstCard + i)) == 0) ++count.lost;
    }
    count.stored = cards.size();
    return count;
  }

  std::size_t Held() { return Sim("state")["stored"].asUInt(); }

  // Every swipe stored once and the controller empty; prints the figures.
  void ExpectAllStoredOnce(const std::string& fault, const std::string& extra = "", int timeout_ms = kSettleMs) {
    EXPECT_TRUE(Until([&] { return CountSwipes().stored == swiped_ && Held() == 0; }, timeout_ms))
        << "stored " << CountSwipes().stored << " of " << swiped_ << ", held " << Held();
    const Count count = CountSwipes();
    EXPECT_EQ(count.stored, swiped_);
    EXPECT_EQ(count.lost, 0u);
    EXPECT_EQ(count.doubled, 0u);
    std::cout << "figures: " << fault << ": swipes delivered " << swiped_ << ", rows stored " << count.stored
              << ", lost " << count.lost << ", doubled " << count.doubled << extra << std::endl;
  }

  // Lets the runner try while the fault is on: two readouts begun since now.
  void LetItTry() {
    const std::uint64_t before = Readouts();
    EXPECT_TRUE(Until([&] { return Readouts() >= before + 2; }, kTryMs));
  }

  std::uint64_t Readouts() {
    std::uint64_t n = 0;
    for (const Json::Value& request : Sim("state")["received"]) n += request.asString() == "GETINF";
    return n;
  }

  bool LogHas(const std::string& text) { return e2e::ReadFile(dir_ + "/runner.log").find(text) != std::string::npos; }

  std::string Database() { return bench_->data_dir() + "/QelDevice.db"; }

  // A first run makes the event database; the fault then meets a file
  // with its table, as on a unit that has run before.
  void MakeDatabase() {
    StartBench();
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(Database()); }, kSettleMs));
    EXPECT_EQ(StopRunner(), 0);
  }

  unsigned int swiped_ = 0;
};

// SIGTERM in the middle of a long readout: the runner ends within the bound
// with exit 0, what it acknowledged is stored, the rest stays in the
// controller and comes at the next start.
TEST_F(Faults, SigtermMidReadoutStopsPromptlyAndTheRestComesNextStart) {
  constexpr unsigned int kHeld = 200;
  constexpr auto kStopBound = std::chrono::seconds(2);
  StartBench();
  Swipe(kHeld);
  ASSERT_TRUE(Until([&] { return CountSwipes().stored >= 20; }, kSettleMs));
  const Clock::time_point signalled = Clock::now();
  runner_->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(runner_->Wait(20000, status));
  const double stop_s = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(stop_s, std::chrono::duration<double>(kStopBound).count());
  EXPECT_TRUE(LogHas("stopping in the middle of an exchange"));
  const Count at_stop = CountSwipes();
  EXPECT_EQ(at_stop.stored + Held(), kHeld);  // acknowledged means stored
  EXPECT_GT(Held(), 0u) << "the readout ended before the stop";
  runner_.reset();
  StartRunner();
  char extra[96];
  std::snprintf(extra, sizeof extra, "; stop %.2f s, %zu stored before it, %zu after", stop_s, at_stop.stored,
                kHeld - at_stop.stored);
  // The controller hands out about six records a second.
  ExpectAllStoredOnce("SIGTERM mid-readout", extra, 60000);
  EXPECT_EQ(StopRunner(), 0);
}

// The control socket's places all taken by clients that never send a line:
// a new client is served within a few seconds, and the doors go on.
TEST_F(Faults, IdleControlClientsDoNotShutOthersOut) {
  StartBench();
  std::vector<int> idle;
  for (int i = 0; i < qelhost::ControlServer::kMaxConnections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  Swipe(10);
  const Clock::time_point start = Clock::now();
  bool served = false;
  ASSERT_TRUE(Until(
      [&] {
        try {
          served = qelhost::ControlStatus(socket_, 5000)["ok"].asBool();
        } catch (const std::exception&) {
        }
        return served;
      },
      kSettleMs));
  const double wait_s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(wait_s, 10.0);
  for (int fd : idle) ::close(fd);
  char extra[64];
  std::snprintf(extra, sizeof extra, "; new client served after %.1f s", wait_s);
  ExpectAllStoredOnce("16 idle control clients", extra);
  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
