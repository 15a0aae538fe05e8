// Reload requests between a control connection's thread and the service
// loop's: a request is answered by a reload taken after it, and never waits
// for a loop that is not there.
#include "runner/reload_requests.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace {

using qelhost::ReloadRequests;
using qelhost::ReloadResult;

TEST(ReloadRequests, EachWaitingRequestGetsTheOutcomeOfTheReloadThatTookIt) {
  ReloadRequests requests;
  requests.Open();
  std::vector<std::future<ReloadResult>> asked;
  // std::launch::async puts each Ask on its own thread at once; a deferred call would not run
  // until get(), and the loop below would find nothing to take.
  for (int i = 0; i < 2; ++i) asked.push_back(std::async(std::launch::async, [&] { return requests.Ask(); }));
  // The loop takes what is waiting, however the two arrive.
  std::vector<std::promise<ReloadResult>> taken;
  // One Take may return one request or both, so the promises are moved into taken across tries
  // until there are two.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::promise<ReloadResult>> now = requests.Take();
    for (auto& request : now) taken.push_back(std::move(request));
    return taken.size() == 2;
  }));
  EXPECT_FALSE(requests.Waiting());
  const auto later = std::async(std::launch::async, [&] { return requests.Ask(); });
  // The third request must be queued before the answer is given, or the timeout check below would
  // prove nothing about it.
  ASSERT_TRUE(WaitUntil([&] { return requests.Waiting(); }));

  ReloadRequests::Answer(taken, ReloadResult{true, "reloaded site.json: 1 port(s) kept"});
  for (auto& request : asked) {
    const ReloadResult result = request.get();
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(result.text, "reloaded site.json: 1 port(s) kept");
  }
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "asked after the reload began: it waits for the next one";
  // The third request has to be answered too: the destructor of a future from std::async blocks
  // until its thread ends, so the test would hang.
  std::vector<std::promise<ReloadResult>> next = requests.Take();
  ASSERT_EQ(next.size(), 1u);
  ReloadRequests::Answer(next, ReloadResult{false, "reload refused"});
}

TEST(ReloadRequests, NoRequestWaitsBeforeTheLoopRunsOrAfterItEnds) {
  ReloadRequests requests;
  // Asked on the test's own thread, so an Ask that waited here would never return.
  ReloadResult early = requests.Ask();
  EXPECT_FALSE(early.applied);
  EXPECT_EQ(early.text, "the runner is starting");

  requests.Open();
  auto waiting = std::async(std::launch::async, [&] { return requests.Ask(); });
  // Close must find the request already waiting; otherwise Ask could run after it and only repeat
  // the last check, that a closed queue answers at once with the text given to Close.
  ASSERT_TRUE(WaitUntil([&] { return requests.Waiting(); }));
  requests.Close("the runner is stopping");
  const ReloadResult stopped = waiting.get();
  EXPECT_FALSE(stopped.applied);
  EXPECT_EQ(stopped.text, "the runner is stopping");
  EXPECT_EQ(requests.Ask().text, "the runner is stopping");
}

}  // namespace
