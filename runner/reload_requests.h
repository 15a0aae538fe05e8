#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "runner/runner.h"

namespace qelhost {

// Reloads asked for over the control socket, run where every reload runs:
// on the service loop's thread, one at a time, between its waits for a
// signal. A control connection's thread asks and waits; the loop sees that
// one is waiting, takes the waiting requests, reloads, and answers each of
// them with that one outcome (the file was read after each was asked).
//
// Its lock is a leaf: held only to look at or change the queue, never
// while a reload runs or an answer is awaited. A request never waits for a
// loop that is not there: before Open and after Close it is answered at
// once, and Close answers every request still waiting, so a runner's stop
// (which waits for the control connections) never waits for a reload that
// will not come.
class ReloadRequests {
 public:
  // A control connection's thread: blocks until a reload begun after this
  // call has run, and returns its outcome.
  ReloadResult Ask();

  // The service loop's thread.
  void Open();
  bool Waiting();
  // The requests waiting now, to be answered by the reload about to run.
  std::vector<std::promise<ReloadResult>> Take();
  static void Answer(std::vector<std::promise<ReloadResult>>& taken, const ReloadResult& result);
  // From here on, and for every request still waiting: not applied,
  // because `why`.
  void Close(const std::string& why);

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::string closed_why_ = "the runner is starting";
  std::vector<std::promise<ReloadResult>> waiting_;
};

}  // namespace qelhost
