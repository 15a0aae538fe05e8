// The port thread: rounds, reply feeding, control requests between exchanges.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/port_worker.h"
#include "tests/support/fake_duplex_line.h"
#include "tests/support/wait_until.h"

namespace {

using qelhost::DeviceRequest;
using qelhost::ExchangeOutcome;
using qelhost::IoctlOutcome;
using qelhost::PortTiming;
using qelhost::PortWorker;
using Bytes = std::vector<unsigned char>;

// A serial device that polls with its address byte and takes process()
// results from a script (1 when the script is empty). It notes every call
// with the thread it came on. Its requests send the address byte and write
// code + 1; code 0 reports, as a door's does: it sends nothing.
class ScriptedDevice : public QelSPDevice {
 public:
  int refresh_result = 1;
  std::deque<int> process_results;
  bool ioctl_sends = true;
  bool throw_in_process = false;
  std::chrono::milliseconds refresh_delay{0};
  std::chrono::milliseconds process_delay{0};
  std::chrono::milliseconds ioctl_delay{0};  // a request's pauses; not a report's

  bool LoadFromCache(const unsigned char*, int) override { return false; }
  int di_channel = -1;        // read once a round when set, like a door contact
  unsigned char address = 5;  // what its poll sends

  int RefreshStatus() override {
    Note("R");
    {
      std::unique_lock<std::mutex> lock(mutex_);
      noted_.wait(lock, [this] { return !refresh_held_; });
    }
    if (di_channel >= 0) {
      const int value = ReadDi(di_channel);
      std::lock_guard<std::mutex> lock(mutex_);
      di_seen_.push_back(value);
    }
    if (refresh_delay.count() > 0) std::this_thread::sleep_for(refresh_delay);
    if (refresh_result != 1) return refresh_result;
    QelSPDevice::RefreshStatus();
    SendParityData(&address, 1, PARITY_MARK);
    return 1;
  }
  int process(unsigned char* buf, unsigned int len) override {
    Note("p");
    if (process_delay.count() > 0) std::this_thread::sleep_for(process_delay);
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.emplace_back(buf, buf + len);
    if (throw_in_process) throw std::runtime_error("broken reply");
    if (process_results.empty()) return 1;
    int r = process_results.front();
    process_results.pop_front();
    return r;
  }
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& written) override {
    Note("I");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rx_len_at_ioctl_ = rx_len_;
      inputs_.emplace_back(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
    }
    if (code == 1) throw std::runtime_error("bad request");
    if (code != 0 && ioctl_delay.count() > 0) std::this_thread::sleep_for(ioctl_delay);
    if (ioctl_sends && code != 0) {
      const unsigned char address = 5;
      SendParityData(&address, 1, PARITY_MARK);
    }
    if (out_len >= 4) {
      const std::int32_t value = code + 1;
      std::memcpy(out, &value, sizeof value);
      written = 4;
    }
    return 0;
  }

  std::string Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Every RefreshStatus from now on waits inside until ReleaseRefresh: the
  // port thread is then in the middle of a round for as long as a test needs.
  void HoldRefresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_held_ = true;
  }
  void ReleaseRefresh() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refresh_held_ = false;
    }
    noted_.notify_all();
  }
  // Waits until `call` ('R', 'p', 'I') has been noted `n` times.
  bool WaitForCalls(char call, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return noted_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }
  std::vector<Bytes> Chunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::uint32_t rx_len_at_ioctl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rx_len_at_ioctl_;
  }
  std::vector<std::string> Inputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
  }
  std::vector<int> DiSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return di_seen_;
  }

 private:
  void Note(const char* call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_ += call;
      threads_.push_back(std::this_thread::get_id());
    }
    noted_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable noted_;
  bool refresh_held_ = false;
  std::string calls_;
  std::vector<Bytes> chunks_;
  std::vector<std::thread::id> threads_;
  std::uint32_t rx_len_at_ioctl_ = 0;
  std::vector<std::string> inputs_;
  std::vector<int> di_seen_;
};

struct PortRig {
  explicit PortRig(int offline_poll_interval_s = 30)
      : line(std::make_shared<FakeDuplexLine>()), worker(line, PortTiming{50, 500, offline_poll_interval_s}) {
    device.AttachLine(worker.DeviceLine());
    worker.AddDevice(&device);
  }
  std::shared_ptr<FakeDuplexLine> line;
  ScriptedDevice device;  // outlives the worker's thread
  PortWorker worker;
};

// One round per case: what the far side answers, what process() says.
TEST(RunnerPort, RoundFeedsEveryChunkAtOnceAndStopsWhenTheExchangeIsOver) {
  const struct {
    const char* name;
    int refresh;
    std::vector<Bytes> chunks;
    std::deque<int> results;
    const char* transcript;
    bool ended, timed_out, held_back;
    std::size_t chunks_seen;
  } cases[] = {
      // A complete reply is never followed by a wait for the timeout.
      {"complete reply", 1, {{0x00}}, {0}, "D0 W3:05 R500:00", true, false, false, 1},
      {"reply in two chunks",
       1,
       {{0x26, 0x26}, {0x06, 0x06, 0x00, 0x03, 0x00}},
       {1, 0},
       "D0 W3:05 R500:2626 R500:0606000300",
       true,
       false,
       false,
       2},
      {"silence", 1, {}, {}, "D0 W3:05 R500:-", false, true, false, 0},
      {"reply cut short", 1, {{0x26}}, {1}, "D0 W3:05 R500:26 R500:-", false, true, false, 1},
      // Held back: nothing was sent, so nothing is awaited.
      {"held back", 0, {{0x00}}, {}, "D0", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortRig rig;
    rig.device.refresh_result = c.refresh;
    rig.device.process_results = c.results;
    for (const Bytes& chunk : c.chunks) rig.line->QueueChunk(chunk);
    ExchangeOutcome outcome = rig.worker.Round(&rig.device);
    EXPECT_EQ(rig.line->Transcript(), c.transcript);
    EXPECT_EQ(outcome.ended, c.ended);
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.held_back, c.held_back);
    ASSERT_EQ(rig.device.Chunks().size(), c.chunks_seen);
    for (std::size_t i = 0; i < c.chunks_seen; ++i) EXPECT_EQ(rig.device.Chunks()[i], c.chunks[i]);
  }
}

TEST(RunnerPort, LateBytesAreThrownAwayBeforeTheNextExchange) {
  PortRig rig;
  rig.line->QueueLate(3);
  rig.line->QueueChunk({0x00});
  rig.device.process_results = {0};
  rig.worker.Round(&rig.device);
  EXPECT_EQ(rig.line->Transcript(), "D3 W3:05 R500:00");
}

TEST(RunnerPort, ABrokenLineOrAThrowingDeviceEndsTheExchange) {
  {
    PortRig rig;
    rig.line->Break();
    ExchangeOutcome outcome = rig.worker.Round(&rig.device);
    EXPECT_TRUE(outcome.line_failed);
    EXPECT_EQ(rig.line->Transcript(), "D0 W3:05 R500:!");
  }
  {
    PortRig rig;
    rig.device.throw_in_process = true;
    rig.line->QueueChunk({0x02});
    rig.line->QueueChunk({0x26});
    ExchangeOutcome outcome = rig.worker.Round(&rig.device);
    EXPECT_EQ(outcome.error, "broken reply");
    EXPECT_FALSE(outcome.ended);
    EXPECT_EQ(rig.device.Chunks().size(), 1u);  // nothing more is fed to it
  }
}

TEST(RunnerPort, ControlRequestIsFollowedByItsReplyOnlyWhenItSentSomething) {
  {
    PortRig rig;
    rig.device.rx_len_ = 9;  // leftovers of an exchange that timed out
    rig.line->QueueChunk({0x26, 0x26, 0x26});
    rig.device.process_results = {0};
    IoctlOutcome outcome = rig.worker.RunIoctl(&rig.device, 320, R"({"SetValue":"1"})");
    EXPECT_EQ(rig.device.rx_len_at_ioctl(), 0u);
    EXPECT_TRUE(outcome.sent);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.written, 4);
    EXPECT_EQ(outcome.out, 321);
    EXPECT_TRUE(outcome.exchange.ended);
    EXPECT_EQ(outcome.exchange.reply, (Bytes{0x26, 0x26, 0x26}));
    EXPECT_EQ(rig.line->Transcript(), "D0 W3:05 R500:262626");
    EXPECT_EQ(rig.device.Inputs(), std::vector<std::string>{R"({"SetValue":"1"})"});
  }
  {
    PortRig rig;
    rig.device.ioctl_sends = false;
    rig.line->QueueChunk({0x26});
    IoctlOutcome outcome = rig.worker.RunIoctl(&rig.device, 322, "");
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(rig.line->Transcript(), "D0");  // no wait for a reply that cannot come
  }
  {
    PortRig rig;
    IoctlOutcome outcome = rig.worker.RunIoctl(&rig.device, 1, "{");
    EXPECT_EQ(outcome.error, "bad request");
    EXPECT_FALSE(outcome.sent);
  }
}

// The bus is half duplex: with requests coming from several threads while
// rounds run, every device call happens on the port thread and no request
// starts inside another exchange.
TEST(RunnerPort, RequestsFromOtherThreadsRunOnThePortThreadBetweenExchanges) {
  PortRig rig;
  // The far side answers every address byte; the device ends each exchange
  // on the first chunk.
  rig.line->SetResponder([](FakeDuplexLine& line, const Bytes&, EnumParity parity) {
    if (parity == PARITY_MARK) line.QueueChunk({0x00});
  });
  rig.device.process_results = std::deque<int>(1000, 0);
  rig.worker.Start();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        IoctlOutcome outcome = rig.worker.Ioctl(&rig.device, 400 + t, "{}", std::chrono::seconds(10));
        if (outcome.exchange.ended) ++answered;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  rig.worker.Stop();
  EXPECT_EQ(answered.load(), 20);

  const std::string calls = rig.device.Calls();
  // Exchanges are "Rp" (a round) or "Ip" (a request), never interleaved.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    ASSERT_LT(i + 1, calls.size()) << calls;
    ASSERT_TRUE(calls[i] == 'R' || calls[i] == 'I') << calls;
    ASSERT_EQ(calls[i + 1], 'p') << calls;
  }
  const std::vector<std::thread::id> threads = rig.device.Threads();
  for (const std::thread::id& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// A request its client gave up on must not go out later.
TEST(RunnerPort, ARequestNotStartedInTimeIsNeverSent) {
  PortRig rig;
  rig.device.refresh_result = 0;
  rig.device.HoldRefresh();
  rig.worker.Start();
  ASSERT_TRUE(rig.device.WaitForCalls('R', 1));  // inside the first round, held there
  EXPECT_THROW(rig.worker.Ioctl(&rig.device, 320, "{}", std::chrono::milliseconds(20)), std::runtime_error);
  rig.device.ReleaseRefresh();
  // Queued requests run between rounds: by the second round it would have gone.
  ASSERT_TRUE(rig.device.WaitForCalls('R', 2));
  rig.worker.Stop();
  EXPECT_EQ(rig.device.Calls().find('I'), std::string::npos) << rig.device.Calls();
  EXPECT_THROW(rig.worker.Ioctl(&rig.device, 320, "{}", std::chrono::seconds(1)), std::runtime_error);
}

TEST(RunnerPort, StoppingAnswersAQueuedRequestAtOnceWithoutSendingIt) {
  PortRig rig;
  rig.device.refresh_result = 0;
  rig.device.HoldRefresh();
  rig.worker.Start();
  ASSERT_TRUE(rig.device.WaitForCalls('R', 1));  // inside the first round, held there
  std::string error;
  std::thread client([&] {
    try {
      rig.worker.Ioctl(&rig.device, 320, "{}", std::chrono::seconds(30));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  const auto queued = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rig.worker.QueuedRequests() == 0 && std::chrono::steady_clock::now() < queued) std::this_thread::yield();
  rig.worker.RequestStop();
  rig.device.ReleaseRefresh();
  rig.worker.Stop();  // the round ends; the request is not run
  client.join();      // and its client is not left waiting 30 s
  EXPECT_NE(error.find("stopped before the request ran"), std::string::npos) << error;
  EXPECT_EQ(rig.device.Calls().find('I'), std::string::npos) << rig.device.Calls();
}

// A readout of many held items is cut short after the item in hand: nothing
// more is read or handed to the device, so nothing more is acknowledged.
TEST(RunnerPort, StoppingEndsAnExchangeAfterTheProcessCallInHand) {
  PortRig rig;
  rig.device.process_delay = std::chrono::milliseconds(5);
  constexpr int kHeld = 100000;  // minutes of items at that pace
  for (int i = 0; i < kHeld; ++i) rig.line->QueueChunk({static_cast<unsigned char>(i)});
  ExchangeOutcome outcome;
  std::thread port([&] { outcome = rig.worker.Round(&rig.device); });
  while (rig.device.Chunks().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rig.worker.Stop();
  port.join();
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.ended);
  EXPECT_FALSE(outcome.timed_out);
  const std::size_t taken = rig.device.Chunks().size();
  EXPECT_LT(taken, static_cast<std::size_t>(kHeld));
  EXPECT_EQ(outcome.reply.size(), taken);  // every byte read went to the device
  const std::string transcript = rig.line->Transcript();
  EXPECT_EQ(transcript.substr(transcript.rfind(' ') + 1), "R500:" + FakeDuplexLine::Hex(rig.device.Chunks().back()));
}

// A long reply timeout does not hold a stop: the wait is sliced.
TEST(RunnerPort, StoppingDoesNotWaitForALongReplyTimeout) {
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{50, 60000});
  ScriptedDevice device;
  device.AttachLine(worker.DeviceLine());
  worker.AddDevice(&device);
  ExchangeOutcome outcome;
  // The fake times out at once: a slice counts as its length, so 60 s of
  // reply timeout are 120 reads, never a spin.
  outcome = worker.Round(&device);
  EXPECT_TRUE(outcome.timed_out);
  std::string transcript = line->Transcript();
  std::size_t reads = 0;
  for (std::size_t at = transcript.find("R500:-"); at != std::string::npos; at = transcript.find("R500:-", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 60000u / PortWorker::kStopCheckMs);
  worker.Stop();
  line->ClearTranscript();
  outcome = worker.Round(&device);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(line->Transcript().find('R'), std::string::npos) << line->Transcript();
}

TEST(RunnerPort, DevicesOnOnePortArePolledInTurnEachInterval) {
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{100, 500});
  ScriptedDevice a, b;  // declared after the worker: stopped explicitly below
  for (ScriptedDevice* d : {&a, &b}) {
    d->refresh_result = 0;
    d->AttachLine(worker.DeviceLine());
    worker.AddDevice(d);
  }
  const auto started = std::chrono::steady_clock::now();
  worker.Start();
  ASSERT_TRUE(a.WaitForCalls('R', 3));
  worker.Stop();
  // One cycle per 100 ms at most, however slowly the machine runs.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(a.Calls().size(), static_cast<std::size_t>(elapsed.count() / 100 + 1)) << elapsed.count() << " ms";
  EXPECT_LE(b.Calls().size(), a.Calls().size());
  EXPECT_GE(b.Calls().size() + 1, a.Calls().size());
}

// A dead door costs the bus one reply timeout per probe, not per round;
// its RefreshStatus still runs every round, off the wire.
TEST(RunnerPort, AnOfflineDoorKeepsItsRoundButNotItsPollUntilAProbe) {
  PortRig rig(3600);
  for (int i = 0; i < 3; ++i) rig.worker.Round(&rig.device);
  EXPECT_EQ(rig.worker.Link(&rig.device).state, qelhost::LinkState::kOffline);
  EXPECT_EQ(rig.worker.Link(&rig.device).timeouts, 3u);
  rig.line->ClearTranscript();
  rig.line->QueueChunk({0x00});  // would answer, were it asked
  ExchangeOutcome outcome = rig.worker.Round(&rig.device);
  EXPECT_TRUE(outcome.contact_only);
  EXPECT_FALSE(outcome.held_back);
  EXPECT_EQ(rig.line->Transcript(), "D0");  // no write, no pause, no wait
  EXPECT_EQ(rig.device.Calls(), "RRRR");
  EXPECT_EQ(rig.worker.Link(&rig.device).polls, 3u);

  // A control request still goes out, and its reply brings the door back.
  rig.device.process_results = {0};
  IoctlOutcome ioctl = rig.worker.RunIoctl(&rig.device, 320, "{}");
  EXPECT_TRUE(ioctl.exchange.ended);
  const qelhost::LinkFigures f = rig.worker.Link(&rig.device);
  EXPECT_EQ(f.state, qelhost::LinkState::kOnline);
  EXPECT_EQ(f.control, (std::map<int, std::uint64_t>{{0, 1}}));
  rig.line->ClearTranscript();
  rig.worker.Round(&rig.device);
  EXPECT_EQ(rig.line->Transcript(), "D0 W3:05 R500:-");
}

TEST(RunnerPort, AnOfflineDoorIsBackOnItsFirstAnsweredProbe) {
  PortRig rig(0);  // every round is a probe
  for (int i = 0; i < 3; ++i) rig.worker.Round(&rig.device);
  ASSERT_EQ(rig.worker.Link(&rig.device).state, qelhost::LinkState::kOffline);
  rig.line->QueueChunk({0x00});
  rig.device.process_results = {0};
  rig.line->ClearTranscript();
  rig.worker.Round(&rig.device);
  EXPECT_EQ(rig.line->Transcript(), "D0 W3:05 R500:00");
  const qelhost::LinkFigures f = rig.worker.Link(&rig.device);
  EXPECT_EQ(f.state, qelhost::LinkState::kOnline);
  EXPECT_EQ(f.polls, 4u);
  EXPECT_EQ(f.replies, 1u);
  EXPECT_TRUE(f.last_reply);
}

// Late bytes are the garbage of the exchange before them, whichever door
// comes next; bytes the device never ended an exchange on are garbled too.
// Two doors on one line.
struct TwoDoorRig {
  TwoDoorRig() : line(std::make_shared<FakeDuplexLine>()), worker(line, PortTiming{50, 500}) {
    worker.AddDevice(&a);
    worker.AddDevice(&b);
  }
  std::shared_ptr<FakeDuplexLine> line;
  ScriptedDevice a, b;
  PortWorker worker;
};

TEST(RunnerPort, LateAndUnendedBytesCountAsGarbledForTheDoorThatGotThem) {
  TwoDoorRig rig;
  rig.line->QueueChunk({0x26});  // cut short: process never returns 0
  rig.worker.Round(&rig.a);
  rig.line->QueueLate(4);
  rig.worker.Round(&rig.b);
  EXPECT_EQ(rig.worker.Link(&rig.a).garbled, 2u);
  EXPECT_EQ(rig.worker.Link(&rig.a).timeouts, 0u);
  EXPECT_EQ(rig.worker.Link(&rig.b).garbled, 0u);
  EXPECT_EQ(rig.worker.Link(&rig.b).timeouts, 1u);
}

// While one door's exchange waits for its bytes, the other doors' contacts
// are followed with their contact-only rounds: nothing of theirs reaches the
// wire and the exchange in hand gets every chunk of its reply.
TEST(RunnerPort, OtherDoorsContactsAreFollowedDuringALongExchangeWithoutTouchingIt) {
  TwoDoorRig rig;
  rig.a.process_delay = std::chrono::milliseconds(200);
  const int kChunks = 8;
  for (int i = 0; i < kChunks; ++i) rig.line->QueueChunk({static_cast<unsigned char>(i)});
  rig.a.process_results.assign(kChunks - 1, 1);
  rig.a.process_results.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  const ExchangeOutcome outcome = rig.worker.Round(&rig.a);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(rig.a.Chunks().size(), static_cast<std::size_t>(kChunks));
  EXPECT_EQ(rig.a.Calls(), "R" + std::string(kChunks, 'p'));
  // Only a's poll went out.
  EXPECT_EQ(rig.line->Transcript().find("W3:05"), rig.line->Transcript().rfind("W3:05"));
  // At least once a second (and at least every kContactFollowMs between reads).
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_GE(rig.b.Calls().size(), static_cast<std::size_t>(whole_seconds));
  EXPECT_GE(rig.b.Calls().size(), 2u);
  EXPECT_EQ(rig.b.Calls().find('p'), std::string::npos);
  EXPECT_EQ(rig.worker.Link(&rig.b).polls, 0u);
}

// A device reads its input once a round; the changes that came during its
// exchange are taken as soon as it ends, one contact-only round each.
TEST(RunnerPort, ChangesThatCameDuringAnExchangeAreTakenWhenItEnds) {
  auto controller = std::make_shared<QelController>();
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{50, 500});
  ScriptedDevice a;
  a.Init(controller, 17, Json::Value());
  a.di_channel = 0;
  worker.AddDevice(&a);
  controller->SetDi(0, 0);
  line->SetResponder([&](FakeDuplexLine& far, const std::vector<unsigned char>&, EnumParity) {
    // The door opens and closes twice while its controller answers.
    for (int v : {1, 0, 1, 0}) controller->SetDi(0, v);
    far.QueueChunk({0x00});
  });
  a.process_results = {0};
  EXPECT_TRUE(worker.Round(&a).ended);
  EXPECT_EQ(a.DiSeen(), (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_FALSE(a.DiChangesWaiting());
  // Only the real round's poll reached the wire.
  EXPECT_EQ(line->Transcript(), "D0 W3:05 R500:00");
}

// Absent doors never bunch into one cycle: each cycle sends at most one
// probe, the one waiting longest, so every door gets its turn.
TEST(RunnerPort, ACycleSendsAtMostOneProbeAndTakesTheAbsentDoorsInTurn) {
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{50, 500, 0});
  ScriptedDevice doors[4];
  for (ScriptedDevice& d : doors) worker.AddDevice(&d);
  // The first answers every poll, the others never.
  line->SetResponder(
      [&](FakeDuplexLine& far, const std::vector<unsigned char>&, EnumParity) { far.QueueChunk({0x00}); });
  doors[0].process_results.assign(100, 0);
  worker.Round(&doors[0]);  // heard once: its polls are no probes
  line->SetResponder(nullptr);
  // The first cycle polls each door not polled yet; probes begin after it.
  worker.Cycle();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(worker.Link(&doors[i]).polls, 1u) << i;
  std::vector<int> probed;
  for (int cycle = 0; cycle < 12; ++cycle) {
    line->ClearTranscript();
    std::uint64_t before[4];
    for (int i = 0; i < 4; ++i) before[i] = worker.Link(&doors[i]).polls;
    line->SetResponder([&](FakeDuplexLine& far, const std::vector<unsigned char>&, EnumParity) {
      if (worker.Link(&doors[0]).polls == before[0]) far.QueueChunk({0x00});
    });
    worker.Cycle();
    line->SetResponder(nullptr);
    EXPECT_EQ(worker.Link(&doors[0]).polls, before[0] + 1) << cycle;
    int probes = 0;
    for (int i = 1; i < 4; ++i) {
      if (worker.Link(&doors[i]).polls != before[i]) {
        ++probes;
        probed.push_back(i);
      }
    }
    EXPECT_EQ(probes, 1) << cycle;
  }
  // In turn: 1 2 3 1 2 3 ...
  for (std::size_t k = 0; k < probed.size(); ++k) EXPECT_EQ(probed[k], static_cast<int>(k % 3) + 1) << k;
}

// After a start every door is polled in the first cycle, not one a cycle:
// 16 doors, those that answer and those that do not, each polled once (none
// heard yet, so each waits the probe timeout for its first byte). From the
// next cycle on the live ones are polled each cycle and one silent door is
// probed.
TEST(RunnerPort, TheFirstCyclePollsEachOfSixteenDoorsOnceThenProbesOneSilentDoorACycle) {
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{50, 500, 0, 100});
  constexpr int kDoors = 16;
  ScriptedDevice doors[kDoors];
  for (int i = 0; i < kDoors; ++i) {
    doors[i].address = static_cast<unsigned char>(i);
    if (i % 2 == 0) doors[i].process_results.assign(100, 0);
    worker.AddDevice(&doors[i]);
  }
  // Even addresses answer every poll; odd ones never.
  line->SetResponder([](FakeDuplexLine& far, const std::vector<unsigned char>& bytes, EnumParity) {
    if (bytes.size() == 1 && bytes[0] % 2 == 0) far.QueueChunk({0x00});
  });
  worker.Cycle();
  std::string first;
  for (int i = 0; i < kDoors; ++i) {
    const qelhost::LinkFigures f = worker.Link(&doors[i]);
    EXPECT_EQ(f.polls, 1u) << i;
    EXPECT_EQ(f.replies, i % 2 == 0 ? 1u : 0u) << i;
    // Never heard: each waits the probe timeout for its first byte.
    char entry[32];
    std::snprintf(entry, sizeof entry, "W3:%02X R100:%s", i, i % 2 == 0 ? "00" : "-");
    first += std::string(first.empty() ? "" : " ") + "D0 " + entry;
  }
  EXPECT_EQ(line->Transcript(), first);

  for (int cycle = 0; cycle < 4; ++cycle) {
    std::uint64_t before[kDoors];
    for (int i = 0; i < kDoors; ++i) before[i] = worker.Link(&doors[i]).polls;
    worker.Cycle();
    int probes = 0;
    for (int i = 0; i < kDoors; ++i) {
      const std::uint64_t polls = worker.Link(&doors[i]).polls - before[i];
      if (i % 2 == 0) {
        EXPECT_EQ(polls, 1u) << cycle << " " << i;
      } else {
        probes += static_cast<int>(polls);
      }
    }
    EXPECT_EQ(probes, 1) << cycle;
  }
}

// A probe (a door offline or never heard) waits only the probe timeout for
// its first byte; the rest of its reply, and every poll of a door that has
// answered, the reply timeout.
TEST(RunnerPort, AProbeWaitsItsOwnTimeoutForTheFirstByteOnly) {
  auto line = std::make_shared<FakeDuplexLine>();
  PortWorker worker(line, PortTiming{50, 500, 0, 200});
  ScriptedDevice d;
  worker.AddDevice(&d);
  line->QueueChunk({0x26});
  line->QueueChunk({0x06});
  d.process_results = {1, 0};
  worker.Round(&d);  // never heard: a probe
  EXPECT_EQ(line->Transcript(), "D0 W3:05 R200:26 R500:06");
  line->ClearTranscript();
  line->QueueChunk({0x00});
  d.process_results = {0};
  worker.Round(&d);  // heard: a poll
  EXPECT_EQ(line->Transcript(), "D0 W3:05 R500:00");
  for (int i = 0; i < 3; ++i) worker.Round(&d);
  ASSERT_EQ(worker.Link(&d).state, qelhost::LinkState::kOffline);
  line->ClearTranscript();
  worker.Round(&d);
  EXPECT_EQ(line->Transcript(), "D0 W3:05 R200:-");
  EXPECT_EQ(worker.probe_timeout_ms(), 200);
  EXPECT_EQ(PortWorker(line, PortTiming{50, 500, 0, 900}).probe_timeout_ms(), 500);
  EXPECT_EQ(PortWorker(line, PortTiming{50, 500}).probe_timeout_ms(), 500);
}

// Sends a record request (GETINF) the way a door does, under whatever device
// type it is given, and takes any reply as complete.
class RecordRequestDevice : public QelSPDevice {
 public:
  explicit RecordRequestDevice(const char* type) { device_type_ = type; }
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  int RefreshStatus() override {
    const unsigned char address = 5;
    const unsigned char getinf[] = {0x09, 0xA7, 'G', 'E', 'T', 'I', 'N', 'F', 0x00, 0xB0};
    SendParityData(&address, 1, PARITY_MARK);
    SendParityData(getinf, sizeof getinf, PARITY_SPACE);
    return 1;
  }
  int process(unsigned char*, unsigned int) override { return 0; }
  int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
};

// The port attaches each device to the line its type makes: a door's counts
// its readouts and refuses a reply that does not acknowledge a framed
// request; a type the host does not know gets a line that judges nothing.
TEST(RunnerPort, EachDeviceGetsTheLineOfItsType) {
  const struct {
    const char* type;
    bool unexpected;
    std::uint64_t readouts;
  } cases[] = {{"doortavo", true, 1}, {"not-a-known-type", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto line = std::make_shared<FakeDuplexLine>();
    RecordRequestDevice device(c.type);
    PortWorker worker(line, PortTiming{50, 500});
    worker.AddDevice(&device);
    line->QueueChunk({0x15});
    const ExchangeOutcome outcome = worker.Round(&device);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.unexpected, c.unexpected);
    EXPECT_EQ(worker.Link(&device).readouts, c.readouts);
    EXPECT_EQ(line->Transcript(), "D0 W3:05 W4:09A7474554494E4600B0 R500:15");
  }
}

// An adapter not plugged in: every round follows the contact and misses its
// poll, so the door goes offline after as many rounds as a silent one, with
// nothing counted as sent; once the port opens, the very next cycle polls it.
TEST(RunnerPort, APortThatCannotOpenTakesItsDoorOfflineAndTheNextCycleAfterItOpensPollsIt) {
  PortRig rig(3600);
  rig.line->RefuseOpen(true);
  rig.worker.DeferOpen();
  for (int i = 1; i <= qelhost::LinkHealth::kMissesOffline; ++i) {
    rig.worker.Cycle();
    EXPECT_EQ(rig.worker.Link(&rig.device).state,
              i < qelhost::LinkHealth::kMissesOffline ? qelhost::LinkState::kStale : qelhost::LinkState::kOffline)
        << "cycle " << i;
  }
  qelhost::LinkFigures f = rig.worker.Link(&rig.device);
  EXPECT_EQ(f.misses, qelhost::LinkHealth::kMissesOffline);
  EXPECT_EQ(f.polls, 0u);
  EXPECT_EQ(f.timeouts, 0u);
  EXPECT_TRUE(f.offline_since);
  EXPECT_EQ(rig.device.Calls(), "RRR");   // the contact, every round
  EXPECT_EQ(rig.line->Transcript(), "");  // nothing written, nothing read
  EXPECT_FALSE(rig.worker.PortOpen());

  // Plugged in: no probe back-off to sit out.
  rig.line->RefuseOpen(false);
  rig.line->QueueChunk({0x00});
  rig.device.process_results = {0};
  rig.worker.Cycle();
  EXPECT_TRUE(rig.worker.PortOpen());
  EXPECT_EQ(rig.line->Transcript(), "D0 W3:05 R500:00");
  f = rig.worker.Link(&rig.device);
  EXPECT_EQ(f.state, qelhost::LinkState::kOnline);
  EXPECT_EQ(f.misses, 0);
  EXPECT_FALSE(f.offline_since);
}

// The outcomes a background job's done gets, with the thread it came on.
class DoneLog {
 public:
  std::function<void(const IoctlOutcome&)> Done() {
    return [this](const IoctlOutcome& outcome) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(outcome);
        threads_.push_back(std::this_thread::get_id());
      }
      changed_.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes_.size() >= n; });
  }
  std::vector<IoctlOutcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IoctlOutcome> outcomes_;
  std::vector<std::thread::id> threads_;
};

const DeviceRequest kReport{0, "report"};

// The report follows the request's reply at once, before anything else of
// the device's, whether the reply came or not; a request that sent nothing
// has nothing to report on. Both ways in (a control request, a background
// job) give the same.
TEST(RunnerPort, AReportRunsRightAfterTheRequestsReply) {
  const struct {
    const char* name;
    bool sends;
    std::vector<Bytes> reply;
    DeviceRequest report;
    const char* calls;
    std::optional<std::int32_t> reported;
  } cases[] = {
      {"answered", true, {{0x26, 0x26}, {0x26}}, kReport, "IppI", 1},
      {"unanswered", true, {}, kReport, "II", 1},
      {"a report that throws", true, {{0x26, 0x26, 0x26}}, {1, ""}, "IpI", std::nullopt},
      {"nothing sent", false, {}, kReport, "I", std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool background : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (background ? ", background" : ", control"));
      TwoDoorRig rig;  // the other door's contact is followed meanwhile, never this one's
      rig.a.ioctl_sends = c.sends;
      rig.a.process_results = {1, 0};
      if (c.reply.size() == 1) rig.a.process_results = {0};
      for (const Bytes& chunk : c.reply) rig.line->QueueChunk(chunk);
      IoctlOutcome outcome;
      if (background) {
        DoneLog log;
        rig.worker.Background(&rig.a, {400, "card"}, c.report, log.Done());
        EXPECT_EQ(rig.worker.QueuedBackground(), 1u);
        EXPECT_TRUE(rig.worker.RunBackground());
        EXPECT_FALSE(rig.worker.RunBackground());
        ASSERT_EQ(log.Outcomes().size(), 1u);
        outcome = log.Outcomes()[0];
      } else {
        outcome = rig.worker.RunIoctl(&rig.a, 400, "card", &c.report);
      }
      // A background job follows the contacts due first (here both doors', never followed yet).
      EXPECT_EQ(rig.a.Calls(), (background ? "R" : "") + std::string(c.calls));
      EXPECT_EQ(outcome.reported, c.reported);
      EXPECT_EQ(outcome.out, 401) << "the request's own output is kept";
      EXPECT_TRUE(outcome.error.empty()) << outcome.error;
      EXPECT_EQ(outcome.exchange.ended, !c.reply.empty());
      const std::vector<std::string> inputs = rig.a.Inputs();
      EXPECT_EQ(inputs.back(), c.sends ? c.report.input : "card");
    }
  }
  // Without a report nothing follows.
  PortRig rig;
  rig.line->QueueChunk({0x26, 0x26, 0x26});
  rig.device.process_results = {0};
  const IoctlOutcome outcome = rig.worker.RunIoctl(&rig.device, 400, "card");
  EXPECT_EQ(rig.device.Calls(), "Ip");
  EXPECT_FALSE(outcome.reported);
}

// Control requests are never kept waiting behind background jobs, whatever
// order they came in; the report goes with its own request through the
// control lane too.
TEST(RunnerPort, ControlRequestsGoBeforeBackgroundJobs) {
  PortRig rig;
  rig.device.refresh_result = 0;
  rig.line->SetResponder([](FakeDuplexLine& line, const Bytes&, EnumParity parity) {
    if (parity == PARITY_MARK) line.QueueChunk({0x26, 0x26, 0x26});
  });
  rig.device.process_results = std::deque<int>(100, 0);
  rig.device.HoldRefresh();
  rig.worker.Start();
  ASSERT_TRUE(rig.device.WaitForCalls('R', 1));  // inside the first round, held there
  DoneLog log;
  rig.worker.Background(&rig.device, {400, "b1"}, kReport, log.Done());
  rig.worker.Background(&rig.device, {400, "b2"}, kReport, log.Done());
  IoctlOutcome control;
  std::thread client([&] { control = rig.worker.Ioctl(&rig.device, 320, "c", std::chrono::seconds(30), &kReport); });
  ASSERT_TRUE(WaitUntil([&] { return rig.worker.QueuedRequests() == 1; }));
  rig.device.ReleaseRefresh();
  client.join();
  ASSERT_TRUE(log.WaitFor(2));
  rig.worker.Stop();
  EXPECT_EQ(rig.device.Inputs(), (std::vector<std::string>{"c", "report", "b1", "report", "b2", "report"}));
  EXPECT_EQ(control.reported, 1);
  for (const IoctlOutcome& outcome : log.Outcomes()) {
    EXPECT_FALSE(outcome.dropped);
    EXPECT_EQ(outcome.reported, 1);
    EXPECT_TRUE(outcome.exchange.ended);
  }
  for (const std::thread::id& id : log.Threads()) EXPECT_EQ(id, rig.device.Threads().front()) << "the port thread";
}

// While background jobs keep coming the rounds come every busy interval,
// and still come: a job runs only when no round is due. Once they stop, the
// rounds are back to the poll interval within one poll interval.
TEST(RunnerPort, RoundsStretchWhileBackgroundJobsFlowAndComeBackAfter) {
  constexpr int kPollMs = 20;
  constexpr int kBusyMs = 1000;
  auto line = std::make_shared<FakeDuplexLine>();
  ScriptedDevice device;
  PortWorker worker(line, PortTiming{kPollMs, 500, 30, 0, kBusyMs});
  worker.AddDevice(&device);
  line->SetResponder([](FakeDuplexLine& far, const Bytes&, EnumParity parity) {
    if (parity == PARITY_MARK) far.QueueChunk({0x26, 0x26, 0x26});
  });
  device.process_results = std::deque<int>(100000, 0);
  device.ioctl_delay = std::chrono::milliseconds(50);
  auto polls = [&] { return worker.Link(&device).polls; };
  EXPECT_EQ(worker.RoundInterval(), std::chrono::milliseconds(kPollMs));
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return polls() >= 3; }));

  // Each job queues the next from its done, as a card sync does, until the
  // rounds have come three more times.
  const std::uint64_t before = polls();
  std::atomic<int> jobs{0};
  std::atomic<bool> flowing{true};
  std::uint64_t during = 0;  // written by the last done, read once it has run
  std::chrono::steady_clock::time_point ended;
  std::function<void(const IoctlOutcome&)> next = [&](const IoctlOutcome&) {
    ++jobs;
    if (polls() < before + 3) {
      worker.Background(&device, {400, "card"}, kReport, next);
      return;
    }
    during = polls() - before;
    ended = std::chrono::steady_clock::now();
    flowing = false;
  };
  const auto started = std::chrono::steady_clock::now();
  worker.Background(&device, {400, "card"}, kReport, next);
  EXPECT_EQ(worker.RoundInterval(), std::chrono::milliseconds(kBusyMs));
  ASSERT_TRUE(WaitUntil([&] { return !flowing; }));
  const auto busy_for = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
  // At the poll interval there would be a round after every job or two.
  EXPECT_LE(during, static_cast<std::uint64_t>(busy_for.count() / kBusyMs + 2)) << busy_for.count() << " ms";
  EXPECT_GE(jobs.load(), 10) << "the jobs had the line between the rounds";

  ASSERT_TRUE(WaitUntil([&] { return worker.RoundInterval() == std::chrono::milliseconds(kPollMs); }));
  const auto calm = std::chrono::steady_clock::now();
  const std::uint64_t after = polls();
  ASSERT_TRUE(WaitUntil([&] { return polls() >= after + 10; }));
  // Ten busy rounds would take nine seconds at least.
  EXPECT_LT(std::chrono::steady_clock::now() - calm, std::chrono::milliseconds(5 * kBusyMs));
  worker.Stop();
}

// Cards going out back to back must not leave any door's contact
// unfollowed: both the door the cards are for and the other one are
// followed between two jobs, at least once a second.
TEST(RunnerPort, ContactsAreFollowedWhileBackgroundJobsFlow) {
  TwoDoorRig rig;
  for (ScriptedDevice* d : {&rig.a, &rig.b}) d->process_results = std::deque<int>(1000, 0);
  rig.line->SetResponder([](FakeDuplexLine& far, const Bytes&, EnumParity parity) {
    if (parity == PARITY_MARK) far.QueueChunk({0x26, 0x26, 0x26});
  });
  rig.a.ioctl_delay = std::chrono::milliseconds(100);
  rig.worker.Start();
  ASSERT_TRUE(rig.b.WaitForCalls('R', 1));
  constexpr int kJobs = 25;
  DoneLog log;
  const auto started = std::chrono::steady_clock::now();
  const std::size_t a_before = rig.a.Calls().size();
  const std::size_t b_before = rig.b.Calls().size();
  // All queued at once: the line never waits for the next one.
  for (int i = 0; i < kJobs; ++i) rig.worker.Background(&rig.a, {400, "card"}, kReport, log.Done());
  ASSERT_TRUE(log.WaitFor(kJobs));
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  rig.worker.Stop();
  auto refreshes = [](const std::string& calls, std::size_t from) {
    return static_cast<long>(std::count(calls.begin() + static_cast<long>(from), calls.end(), 'R'));
  };
  ASSERT_GE(whole_seconds, 2) << "the jobs take 2.5 s at least";
  EXPECT_GE(refreshes(rig.b.Calls(), b_before), whole_seconds);
  EXPECT_GE(refreshes(rig.a.Calls(), a_before), whole_seconds) << rig.a.Calls();
}

// A stop answers every background job still queued, on the port thread as
// it ends, without sending it; a job given to a port that has stopped, or to
// one never started, is answered the same way.
TEST(RunnerPort, StoppingDropsWaitingBackgroundJobsWithoutSendingThem) {
  PortRig rig;
  rig.device.refresh_result = 0;
  rig.device.HoldRefresh();
  rig.worker.Start();
  ASSERT_TRUE(rig.device.WaitForCalls('R', 1));  // inside the first round, held there
  DoneLog log;
  for (int i = 0; i < 3; ++i) rig.worker.Background(&rig.device, {400, "card"}, kReport, log.Done());
  rig.worker.RequestStop();
  rig.device.ReleaseRefresh();
  rig.worker.Stop();
  ASSERT_EQ(log.Outcomes().size(), 3u);
  for (const IoctlOutcome& outcome : log.Outcomes()) {
    EXPECT_TRUE(outcome.dropped);
    EXPECT_FALSE(outcome.sent);
    EXPECT_FALSE(outcome.reported);
  }
  for (const std::thread::id& id : log.Threads()) EXPECT_EQ(id, rig.device.Threads().front()) << "the port thread";
  EXPECT_EQ(rig.device.Calls().find('I'), std::string::npos) << rig.device.Calls();
  EXPECT_EQ(rig.worker.QueuedBackground(), 0u);

  rig.worker.Background(&rig.device, {400, "card"}, kReport, log.Done());
  ASSERT_EQ(log.Outcomes().size(), 4u) << "answered at once";
  EXPECT_TRUE(log.Outcomes()[3].dropped);
  EXPECT_EQ(log.Threads()[3], std::this_thread::get_id());

  ScriptedDevice stranger;  // of no port's
  EXPECT_THROW(rig.worker.Background(&stranger, {400, "card"}, kReport, log.Done()), std::logic_error);

  PortRig idle;  // never started
  DoneLog idle_log;
  idle.worker.Background(&idle.device, {400, "card"}, kReport, idle_log.Done());
  EXPECT_TRUE(idle_log.Outcomes().empty());
  idle.worker.Stop();
  ASSERT_EQ(idle_log.Outcomes().size(), 1u);
  EXPECT_TRUE(idle_log.Outcomes()[0].dropped);
  EXPECT_EQ(idle.device.Calls(), "");
}

}  // namespace
