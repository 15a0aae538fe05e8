#pragma once

#include <cstdint>
#include <map>

namespace uplink {

// The events in flight, in the order they were published. With more than
// one message in flight the broker's acknowledgements may come in any order,
// so the acknowledged id moves past an event only once every event up to it
// is acknowledged: a restart that resumes after it can then lose nothing.
class AckWindow {
 public:
  explicit AckWindow(std::int64_t acked = 0) : acked_(acked), last_sent_(acked) {}

  // `id` is above every id sent before.
  void Sent(std::int64_t id) {
    inflight_.emplace(id, false);
    last_sent_ = id;
  }
  // True when the acknowledged id moved. An id not in flight (a duplicate
  // acknowledgement) changes nothing.
  bool Acked(std::int64_t id) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return false;
    it->second = true;
    bool moved = false;
    while (!inflight_.empty() && inflight_.begin()->second) {
      acked_ = inflight_.begin()->first;
      inflight_.erase(inflight_.begin());
      moved = true;
    }
    return moved;
  }

  std::int64_t acked() const { return acked_; }
  std::int64_t last_sent() const { return last_sent_; }
  std::size_t inflight() const { return inflight_.size(); }

 private:
  std::int64_t acked_;
  std::int64_t last_sent_;
  std::map<std::int64_t, bool> inflight_;  // id -> acknowledged
};

}  // namespace uplink
