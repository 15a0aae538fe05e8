/*
 * Numbers each change of an input and queues it, while a cursor per reader holds the number that
 * reader has reached. Set adds to the queue, Take moves one reader's cursor along it, and the
 * queue is trimmed to what the slowest cursor still needs. One mutex covers all inputs and their
 * cursors.
 */
#include "framework/digital_inputs.h"

#include <algorithm>

#include <fmt/format.h>

// Takes no lock itself: callers hold mutex_.
void DigitalInputs::LetGoSeen(Input& input) {
  if (input.cursors.empty()) {
    // Nobody reads it yet: a first read starts at the current value anyway.
    input.changes.clear();
    return;
  }
  // With cursors at 4 and 7 and seq at 9, changes up to 4 go and 5 to 9 stay.
  std::uint64_t oldest = input.seq;
  for (const auto& cursor : input.cursors) oldest = std::min(oldest, cursor.second);
  while (!input.changes.empty() && input.changes.front().seq <= oldest) input.changes.pop_front();
  if (input.changes.empty()) input.overflow_logged = false;
}

std::string DigitalInputs::Set(int channel, int value, boost::posix_time::ptime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = inputs_.find(channel);
  if (found != inputs_.end() && found->second.value == value) return {};
  Input& input = inputs_[channel];
  input.value = value;
  input.changes.push_back(Change{++input.seq, value, at});
  LetGoSeen(input);
  if (input.changes.size() <= kQueueLength) return {};
  // If this leaves 9 as the oldest change, a reader whose cursor is at 5 is given 9 next.
  input.changes.pop_front();
  ++input.dropped;
  if (input.overflow_logged) return {};
  input.overflow_logged = true;
  return fmt::format(
      "digital input {}: more than {} changes wait for a device that has not read them; the oldest are dropped "
      "({} so far)",
      channel, kQueueLength, input.dropped);
}

int DigitalInputs::Current(int channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = inputs_.find(channel);
  return found == inputs_.end() ? -1 : found->second.value;
}

DigitalInputs::Reading DigitalInputs::Take(const void* reader, int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reading reading;
  auto found = inputs_.find(channel);
  if (found == inputs_.end()) return reading;
  Input& input = found->second;
  reading.value = input.value;
  auto cursor = input.cursors.find(reader);
  if (cursor == input.cursors.end()) {
    input.cursors.emplace(reader, input.seq);
    LetGoSeen(input);
    return reading;
  }
  // Changes are in order and consecutive; the first after the cursor is the
  // next one this reader has not seen (or the oldest kept, after an overflow).
  auto next =
      std::find_if(input.changes.begin(), input.changes.end(), [&](const Change& c) { return c.seq > cursor->second; });
  if (next == input.changes.end()) {
    cursor->second = input.seq;
    return reading;
  }
  reading.value = next->value;
  reading.changed = next->at;
  cursor->second = next->seq;
  LetGoSeen(input);
  return reading;
}

bool DigitalInputs::Waiting(const void* reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : inputs_) {
    auto cursor = entry.second.cursors.find(reader);
    // A reader without a cursor on this input has no place to be behind, so the input doesn't
    // count for it.
    if (cursor != entry.second.cursors.end() && cursor->second < entry.second.seq) return true;
  }
  return false;
}

void DigitalInputs::Forget(const void* reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : inputs_) {
    // The reader removed may have been the slowest, so changes held for it alone can go now.
    if (entry.second.cursors.erase(reader) > 0) LetGoSeen(entry.second);
  }
}
