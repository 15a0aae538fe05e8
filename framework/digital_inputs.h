#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

// The unit's digital inputs as the host keeps them: each input's current
// value and every change of it, in order with its time, until each device
// that reads the input has seen it. A device that reads once a round so sees
// an opening and the closing after it even when both came between two of its
// rounds, however long those rounds took.
//
// Each reader has its own place in an input's changes: the first read of an
// input gives its current value, every later read the next change after the
// last one it was given, and once it has seen them all, the current value
// again. Changes every reader has seen are let go; at most kQueueLength wait
// per input, the oldest dropped beyond that (Set returns the line to log).
//
// Thread safe: inputs are set from the control socket, the configuration and
// GPIO threads while port threads read them.
class DigitalInputs {
 public:
  static constexpr std::size_t kQueueLength = 1024;

  struct Reading {
    int value = -1;                    // -1: no such input
    boost::posix_time::ptime changed;  // when that value came; not_a_date_time when no change was waiting
  };

  // A value equal to the current one is no change. Returns a log line when
  // the input's queue overflowed (once until its readers catch up), else
  // empty.
  std::string Set(int channel, int value, boost::posix_time::ptime at);
  int Current(int channel) const;  // -1 when absent
  Reading Take(const void* reader, int channel);
  // Whether any input `reader` reads has a change it has not been given.
  bool Waiting(const void* reader) const;
  void Forget(const void* reader);

 private:
  struct Change {
    std::uint64_t seq = 0;
    int value = 0;
    boost::posix_time::ptime at;
  };
  struct Input {
    int value = -1;
    std::uint64_t seq = 0;  // of the latest change
    std::deque<Change> changes;
    std::map<const void*, std::uint64_t> cursors;  // the last change each reader was given
    std::uint64_t dropped = 0;
    bool overflow_logged = false;
  };
  static void LetGoSeen(Input& input);

  mutable std::mutex mutex_;
  std::map<int, Input> inputs_;
};
