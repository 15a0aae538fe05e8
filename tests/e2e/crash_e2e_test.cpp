// Stops and crashes of the runner, end to end: the built runner with the real
// doortavo.so against doortavo-sim on a pty. SIGKILLs at random moments of
// readouts lose no swipe and store none twice (a record committed and not yet
// acknowledged comes again and is known); door events waiting in an outage
// are stored after a SIGTERM or a SIGKILL. Each prints one "figures:" line
// for the robustness table. ctest label: crash.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/compact_json.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/fault_mounts.h"

namespace crash_e2e {

constexpr char kSwipe[] = "正常打卡";
constexpr char kOpened[] = "开关门记录-开启";
constexpr char kClosed[] = "开关门记录-关闭";
constexpr int kSettle = 60000;  // a ceiling: every wait ends when its condition holds

struct Tally {
  std::size_t swiped = 0;
  std::size_t lost = 0;     // swiped cards without a row
  std::size_t doubled = 0;  // rows beyond the first for one card
  std::size_t kills = 0;
  std::size_t resent = 0;  // records the device knew again after a kill
};

// One simulator and one runner in a folder of their own, killed again and
// again in the middle of readouts.
class Lane {
 public:
  Lane(std::string dir, std::optional<qelhost::ProcessUser> user, unsigned seed)
      : dir_(std::move(dir)), bench_(dir_, std::move(user)), random_(seed) {}

  void Run(int kills) {
    bench_.StartSimulator(DOORTAVO_SIM_EXE, false);
    bench_.WriteConfig(DOORTAVO_SO, 100, 0);
    // Kill at up to 400 ms after a record was stored: about two records'
    // worth, so kills fall before, at and after commits and acknowledgements.
    std::uniform_int_distribution<int> delay_ms(0, 400);
    for (int i = 0; i < kills; ++i) {
      if (Held() < 4) Swipe(8);
      const std::size_t before = Rows();
      std::unique_ptr<qelhost::Subprocess> runner = bench_.StartRunner(QELHOST_EXE, {});
      // Records are flowing: the kill lands in a readout.
      EXPECT_TRUE(Drained(
          *runner, [&] { return Rows() > before; }, kSettle))
          << "lane " << dir_;
      const int wait = delay_ms(random_);
      Drained(
          *runner, [] { return false; }, wait);
      runner->Signal(SIGKILL);
      int status = -1;
      EXPECT_TRUE(runner->Wait(10000, status));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      tally_.resent += Occurrences(e2e::ReadFile(bench_.runner_log()), "came again after a stop");
      ++tally_.kills;
    }
    // A last run takes what the controller still holds.
    std::unique_ptr<qelhost::Subprocess> runner = bench_.StartRunner(QELHOST_EXE, {});
    EXPECT_TRUE(Drained(
        *runner, [&] { return Held() == 0; }, kSettle))
        << "held " << Held();
    runner->Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(runner->Wait(10000, status));
    tally_.resent += Occurrences(e2e::ReadFile(bench_.runner_log()), "came again after a stop");
    Count();
    bench_.StopSimulator();
  }

  const Tally& tally() const { return tally_; }

 private:
  static std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Waits for `condition`, draining the runner's standard output meanwhile.
  bool Drained(qelhost::Subprocess& runner, const std::function<bool()>& condition, int timeout_ms) {
    return qelhost::WaitFor(
        [&] {
          runner.DrainOutput();
          return condition();
        },
        timeout_ms);
  }

  void Swipe(unsigned int n) {
    const Json::Value reply =
        bench_.Sim("swipes " + std::to_string(n) + " 0 " + std::to_string(kFirstCard + tally_.swiped) + " 10:00");
    ASSERT_TRUE(reply["ok"].asBool()) << CompactJson(reply);
    tally_.swiped += n;
  }

  std::size_t Held() { return bench_.Sim("state")["stored"].asUInt(); }

  std::size_t Rows() {
    if (!std::filesystem::exists(bench_.data_dir() + "/QelDevice.db")) return 0;
    return bench_.Events().size();
  }

  void Count() {
    std::map<std::string, int> cards;
    for (const qelhost::StoredEvent& row : bench_.Events()) {
      if (row.Reason == kSwipe) ++cards[row.CardNo];
    }
    for (std::size_t i = 0; i < tally_.swiped; ++i) {
      const auto it = cards.find(std::to_string(kFirstCard + i));
      if (it == cards.end()) {
        ++tally_.lost;
      } else if (it->second > 1) {
        tally_.doubled += static_cast<std::size_t>(it->second - 1);
      }
    }
  }

  static constexpr unsigned int kFirstCard = 2000000;
  std::string dir_;
  qelhost::SimBench bench_;
  std::mt19937 random_;
  Tally tally_;
};

class Crashes : public e2e::EndToEnd {};

// 240 kills in twelve lanes side by side: a readout begins with two pauses
// of half a second, so one lane alone would take minutes.
TEST_F(Crashes, SigkillsAtRandomMomentsOfReadoutsLoseNothingAndStoreNothingTwice) {
  constexpr int kLanes = 12;
  constexpr int kKillsPerLane = 20;
  const unsigned seed = std::random_device{}();
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < kLanes; ++i) {
    const std::string dir = dir_ + "/lane" + std::to_string(i);
    std::filesystem::create_directories(dir);
    lanes.push_back(std::make_unique<Lane>(dir, user_, seed + static_cast<unsigned>(i)));
  }
  // The lanes' folders are the service user's, as the fixture's own is.
  bench_->HandOver(dir_);
  std::vector<std::thread> threads;
  for (auto& lane : lanes) threads.emplace_back([&lane] { lane->Run(kKillsPerLane); });
  for (std::thread& t : threads) t.join();
  Tally all;
  for (const auto& lane : lanes) {
    all.swiped += lane->tally().swiped;
    all.lost += lane->tally().lost;
    all.doubled += lane->tally().doubled;
    all.kills += lane->tally().kills;
    all.resent += lane->tally().resent;
  }
  EXPECT_EQ(all.kills, static_cast<std::size_t>(kLanes * kKillsPerLane));
  EXPECT_EQ(all.lost, 0u);
  EXPECT_EQ(all.doubled, 0u);
  std::cout << "figures: " << all.kills << " SIGKILLs mid-readout (seed " << seed << "): swipes delivered "
            << all.swiped << ", lost " << all.lost << ", doubled " << all.doubled << ", re-sends known again "
            << all.resent << std::endl;
}

// Four door transitions while the database cannot be written, then a stop
// of either kind: the four wait on disk and are stored after the restart.
class DoorEventsThroughAStop : public e2e::EndToEnd, public ::testing::WithParamInterface<int> {
 protected:
  std::string Database() { return bench_->data_dir() + "/QelDevice.db"; }

  Json::Value Health() {
    std::string out;
    if (CtlCli({"status", "--json"}, out) != 0) return Json::Value();
    return e2e::ParseJson(out)[0]["store_health"];
  }
};

TEST_P(DoorEventsThroughAStop, FourDoorEventsOfAnOutageAreStoredAfterTheRestart) {
  const int signal = GetParam();
  StartSim();
  WriteConfig(0);
  StartRunner();
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(Database()); }, kSettle));
  ASSERT_EQ(StopRunner(), 0);
  ReadOnlyPath read_only(Database());
  StartRunner();
  for (int i = 0; i < 4; ++i) {
    std::string out;
    ASSERT_EQ(CtlCli({"di", "0", i % 2 == 0 ? "1" : "0"}, out), 0) << out;
    ASSERT_TRUE(Until([&] { return Health()["waiting_door_events"].asInt() == i + 1; }, kSettle))
        << CompactJson(Health());
  }
  EXPECT_EQ(CountReason(kOpened) + CountReason(kClosed), 0);
  const std::string spool = bench_->data_dir() + "/QelDevice.db.door-17.spool";
  struct stat st;
  ASSERT_EQ(::stat(spool.c_str(), &st), 0) << spool;
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  runner_->Signal(signal);
  int status = -1;
  ASSERT_TRUE(runner_->Wait(10000, status));
  runner_.reset();
  read_only.Lift();
  StartRunner();
  EXPECT_TRUE(Until([&] { return CountReason(kOpened) == 2 && CountReason(kClosed) == 2; }, kSettle))
      << CountReason(kOpened) << " openings, " << CountReason(kClosed) << " closings";
  std::vector<std::string> reasons;
  for (const qelhost::StoredEvent& row : Rows()) reasons.push_back(row.Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{kOpened, kClosed, kOpened, kClosed}));
  EXPECT_TRUE(Until([&] { return !std::filesystem::exists(spool); }, kSettle)) << "the spool stays after the store";
  std::cout << "figures: 4 door events in an outage, then " << (signal == SIGKILL ? "SIGKILL" : "SIGTERM")
            << ": stored after the restart " << CountReason(kOpened) + CountReason(kClosed) << std::endl;
  EXPECT_EQ(StopRunner(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, DoorEventsThroughAStop, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Sigkill" : "Sigterm");
                         });

}  // namespace crash_e2e
