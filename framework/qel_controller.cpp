/*
 * Holds the controller's shared values: digital and analog inputs, outputs, the latest publication
 * and history block per data id, and recent log lines. Digital input calls pass to DigitalInputs,
 * which has its own lock; mutex_ guards the other values here. Readers get copies, so nothing they
 * hold changes under them after the lock is released.
 */
#include "framework/qel_controller.h"

#include <iostream>

#include "framework/digital_inputs.h"
#include "framework/framework_clock.h"

QelController::QelController(std::shared_ptr<Cache> cache)
    : cache_(std::move(cache)), di_(std::make_unique<DigitalInputs>()) {
  // Tests the member, as the parameter has already been moved from; a null cache is replaced by an
  // in-memory one.
  if (!cache_) cache_ = std::make_shared<MemoryCache>();
}

QelController::~QelController() = default;

void QelController::SetDi(int channel, int value) { SetDiAt(channel, value, framework_clock::NowMicro()); }

void QelController::SetDiAt(int channel, int value, boost::posix_time::ptime at) {
  // Set has released its own lock when it returns, so Log runs with neither lock held.
  const std::string overflow = di_->Set(channel, value, at);
  if (!overflow.empty()) Log(overflow);
}

int QelController::ReadDi(int channel) const { return di_->Current(channel); }

int QelController::TakeDi(const void* reader, int channel, boost::posix_time::ptime& changed) {
  const DigitalInputs::Reading reading = di_->Take(reader, channel);
  // Overwritten on every call: it becomes not_a_date_time when no change was waiting, even if the
  // caller passed in a time.
  changed = reading.changed;
  return reading.value;
}

bool QelController::DiChangesWaiting(const void* reader) const { return di_->Waiting(reader); }

void QelController::ForgetDiReader(const void* reader) { di_->Forget(reader); }

void QelController::SetAi(int channel, float value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ai_[channel] = value;
}

float QelController::ReadAi(int channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ai_.find(channel);
  // An absent channel reads as 0.0, the same as a stored zero, unlike ReadDo, which gives -1.
  return it == ai_.end() ? 0.0f : it->second;
}

void QelController::SetDo(int channel, char value) {
  std::lock_guard<std::mutex> lock(mutex_);
  do_[channel] = value;
}

int QelController::ReadDo(int channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = do_.find(channel);
  return it == do_.end() ? -1 : it->second;
}

void QelController::Publish(std::uint32_t data_id, int code, const unsigned char* block, unsigned int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the entry on the first publication for this id; later ones replace its code and block.
  Publication& p = publications_[data_id];
  p.data_id = data_id;
  p.code = code;
  // Copies the bytes, so the caller may reuse its buffer afterwards; a len of 0 leaves an empty
  // block.
  p.block.assign(block, block + len);
}

bool QelController::LastPublication(std::uint32_t data_id, Publication& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = publications_.find(data_id);
  // On false, out keeps whatever the caller had in it.
  if (it == publications_.end()) return false;
  out = it->second;
  return true;
}

std::vector<QelController::Publication> QelController::AllPublications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Publication> all;
  for (const auto& entry : publications_) all.push_back(entry.second);
  return all;
}

void QelController::SaveHistory(std::uint32_t data_id, const unsigned char* block, unsigned int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count grows with each save while the block is replaced: after three saves HistoryCount
  // gives 3 and LastHistory the third block.
  ++history_counts_[data_id];
  last_history_[data_id].assign(block, block + len);
}

bool QelController::LastHistory(std::uint32_t data_id, std::vector<unsigned char>& block) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = last_history_.find(data_id);
  if (it == last_history_.end()) return false;
  block = it->second;
  return true;
}

void QelController::OnDeviceCall(std::uint32_t /*data_id*/, const std::string& /*call*/) {}

std::size_t QelController::HistoryCount(std::uint32_t data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = history_counts_.find(data_id);
  return it == history_counts_.end() ? 0 : it->second;
}

void QelController::Log(const std::string& line) {
  // KeepLog locks mutex_, which isn't recursive, so Log must not be called with it held. The
  // stream is written after that lock is released.
  KeepLog(line);
  std::clog << line << std::endl;
}

void QelController::KeepLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Added first and trimmed after, so the newest line stays and the oldest go once there are more
  // than kKeptLogLines.
  logs_.push_back(line);
  while (logs_.size() > kKeptLogLines) logs_.pop_front();
}

std::vector<std::string> QelController::RecentLogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(logs_.begin(), logs_.end());
}
