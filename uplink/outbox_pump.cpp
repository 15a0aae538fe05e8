#include "uplink/outbox_pump.h"

#include <algorithm>
#include <stdexcept>

#include "host/compact_json.h"
#include "uplink/ack_file.h"
#include "uplink/mqtt_session.h"
#include "uplink/uplink_messages.h"

namespace uplink {
namespace {

using Clock = std::chrono::steady_clock;

// New rows are noticed by SQLite's data version, looked at this often: a
// stored event is on its way within this time, at a cost an idle unit does
// not feel.
constexpr std::chrono::milliseconds kPoll{100};
// A stop looks at the acknowledgements coming in this often.
constexpr std::chrono::milliseconds kDrainPoll{5};
// Door status, the backlog figures and the acknowledged id's file follow
// at most this often; a crash so resends at most this much of the stream...
constexpr std::chrono::milliseconds kTick{1000};
constexpr int kBatch = 500;
// Handed to the client beyond what it may have in flight on the wire, so
// that each acknowledgement lets the next message go at once from the
// client's own thread, without waiting for this one to read the table...
constexpr int kQueuedAhead = 1000;
// ... which refills it in batches of at least this many, not row by row.
constexpr int kRefill = 200;
// ... or once this many more events are acknowledged, whichever comes first.
constexpr std::int64_t kAckFileEvery = 1000;

}  // namespace

OutboxPump::OutboxPump(UplinkConfig config, std::string database, std::string ack_file, DoorStateSource doors,
                       UplinkLogger& logger, MqttSession& session)
    : config_(std::move(config)),
      database_(std::move(database)),
      ack_file_(std::move(ack_file)),
      doors_(std::move(doors)),
      logger_(logger),
      session_(session) {}

OutboxPump::~OutboxPump() { Stop(); }

void OutboxPump::Start(std::int64_t acked) {
  if (thread_.Started()) return;
  window_ = AckWindow(acked);
  acked_id_ = acked;
  ack_kept_ = acked;
  {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_.acked_id = acked;
  }
  thread_.Start([this] { Loop(); });
}

void OutboxPump::Stop(Clock::time_point drain_until) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_until_ = drain_until;
  }
  thread_.Stop();
  outbox_.reset();
}

void OutboxPump::Wake() { thread_.Wake(); }

void OutboxPump::Acknowledged(int mid) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acks_.push_back(mid);
    // Waking the outbox thread at every acknowledgement would cost more
    // than the message: it comes for a batch, or at its next poll.
    wake = acks_.size() >= static_cast<std::size_t>(kRefill);
  }
  if (wake) wake_.notify_all();
}

UplinkFigures OutboxPump::Figures() const {
  std::lock_guard<std::mutex> lock(figures_mutex_);
  UplinkFigures f = figures_;
  f.acked_id = acked_id_;
  return f;
}

void OutboxPump::Loop() {
  refilled_ = Clock::now();
  tokens_ = 1;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!thread_.WaitUntil(lock, Clock::now() + kPoll,
                             [this] { return acks_.size() >= static_cast<std::size_t>(kRefill); })) {
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    try {
      Round(now);
    } catch (const std::exception& e) {
      // The database may come back (a file replaced, a lock held too long):
      // open it afresh next time.
      logger_.Fault(e.what());
      outbox_.reset();
    }
  }
  Drain();
  {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_.connected = false;
  }
  try {
    KeepAckedId();
  } catch (const std::exception& e) {
    logger_.Fault(e.what());
  }
}

void OutboxPump::Drain() {
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = drain_until_;
  }
  TakeAcks();
  while (window_.inflight() > 0 && session_.connected() && Clock::now() < until) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_until(lock, std::min(until, Clock::now() + kDrainPoll));
    }
    TakeAcks();
  }
}

void OutboxPump::Round(Clock::time_point now) {
  // Read before the acknowledgements are taken: once the figures say the
  // connection is gone, every acknowledgement that came on it is in the
  // acknowledged id (the network thread queues them before it marks the
  // loss), so a reader never sees a lost connection with acknowledgements
  // still to count.
  const bool connected = session_.connected();
  TakeAcks();
  {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_.connected = connected;
  }
  if (!outbox_) OpenOutbox();
  if (outbox_->Changed()) {
    more_rows_ = true;
    const std::int64_t max_id = outbox_->MaxId();
    if (max_id > max_id_) {
      max_id_ = max_id;
      seen_.emplace_back(max_id, now);
    }
  }
  const bool reconnected = session_.TakeReconnected();
  // The client sends again what was in flight when the connection went,
  // once the new one is up; new events wait for those, so that they reach
  // the broker in id order.
  if (reconnected && window_.inflight() > 0) resending_ = true;
  if (window_.inflight() == 0) resending_ = false;
  CheckProgress(now, connected);
  if (connected && more_rows_ && !resending_) PublishRows(now);
  if (window_.acked() - ack_kept_ >= kAckFileEvery) KeepAckedId();
  if (now >= next_tick_ || reconnected) {
    next_tick_ = now + kTick;
    if (connected) PublishDoorStatus(reconnected);
    RefreshFigures(now);
    KeepAckedId();
  }
}

void OutboxPump::OpenOutbox() {
  outbox_ = std::make_unique<EventOutbox>(database_);
  newest_ = outbox_->NewestPerDoor();
  more_rows_ = true;
  // Ids are never reused in one table: a newest id below the acknowledged
  // one means another table (a database replaced). Its rows would be sent
  // only once their ids pass the old ones; say so rather than guess.
  const std::int64_t newest = outbox_->MaxId();
  if (newest < window_.acked()) {
    logger_.Fault(database_ + ": its newest event id " + std::to_string(newest) + " is below the acknowledged id " +
                  std::to_string(window_.acked()) + " (was the database replaced?); events up to that id are not " +
                  "sent; remove " + ack_file_ + " with the runner stopped to send the table from its start");
  }
}

void OutboxPump::CheckProgress(Clock::time_point now, bool connected) {
  if (window_.inflight() == 0 || window_.acked() != progress_acked_ || !connected) {
    progress_acked_ = window_.acked();
    progress_at_ = now;
    return;
  }
  if (now - progress_at_ <= std::chrono::seconds(std::max(30, 3 * config_.keepalive_s))) return;
  // Connected, and not one acknowledgement for so long: whatever the client
  // holds is not going anywhere. Sending again from the database costs
  // duplicates, never events.
  logger_.Fault("no acknowledgement from the broker for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_).count()) +
                " s; sending again after event " + std::to_string(window_.acked()));
  window_ = AckWindow(window_.acked());
  mid_to_id_.clear();
  resending_ = false;
  more_rows_ = true;
  progress_at_ = now;
}

void OutboxPump::TakeAcks() {
  std::vector<int> acks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acks.swap(acks_);
  }
  std::uint64_t acknowledged = 0;
  for (const int mid : acks) {
    auto it = mid_to_id_.find(mid);
    if (it == mid_to_id_.end()) continue;  // a status message
    window_.Acked(it->second);
    mid_to_id_.erase(it);
    ++acknowledged;
  }
  if (acknowledged == 0) return;
  acked_id_ = window_.acked();
  while (!seen_.empty() && seen_.front().first <= window_.acked()) seen_.pop_front();
  std::lock_guard<std::mutex> lock(figures_mutex_);
  figures_.acknowledged += acknowledged;
}

void OutboxPump::PublishRows(Clock::time_point now) {
  const int room = config_.max_inflight + kQueuedAhead - static_cast<int>(window_.inflight());
  if (room<kRefill&& static_cast<int>(window_.inflight())> config_.max_inflight) return;
  int allowed = std::min(room, kBatch);
  if (config_.backlog_rate > 0) {
    const double burst = std::max(1.0, config_.backlog_rate / 10.0);
    tokens_ = std::min(burst, tokens_ + config_.backlog_rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    allowed = std::min(allowed, static_cast<int>(tokens_));
  }
  if (allowed <= 0) return;
  const std::vector<StoredEvent> rows = outbox_->After(window_.last_sent(), allowed);
  if (static_cast<int>(rows.size()) < allowed) more_rows_ = false;
  std::uint64_t published = 0;
  for (const StoredEvent& row : rows) {
    int mid = -1;
    if (!session_.Publish(DoorTopic(config_.topic_prefix, config_.site, row.data_id, "event"),
                          CompactJson(EventJson(row, config_.site)), /*retain=*/false, &mid)) {
      // Not taken by the client: it goes again from the database.
      more_rows_ = true;
      break;
    }
    mid_to_id_[mid] = row.id;
    window_.Sent(row.id);
    newest_[row.data_id] = row;
    ++published;
  }
  tokens_ -= static_cast<double>(published);
  std::lock_guard<std::mutex> lock(figures_mutex_);
  figures_.published += published;
}

void OutboxPump::PublishDoorStatus(bool force) {
  if (!doors_) return;
  for (const DoorState& door : doors_()) {
    Json::Value j(Json::objectValue);
    j["site"] = config_.site;
    j["data_id"] = door.data_id;
    j["link"] = door.link;
    j["door"] = door.door;
    auto newest = newest_.find(door.data_id);
    j["last_event"] = newest == newest_.end() ? Json::Value() : EventJson(newest->second, config_.site);
    const std::string payload = CompactJson(j);
    std::string& sent = door_status_sent_[door.data_id];
    if (!force && sent == payload) continue;
    if (session_.Publish(DoorTopic(config_.topic_prefix, config_.site, door.data_id, "status"), payload,
                         /*retain=*/true)) {
      sent = payload;
    }
  }
}

void OutboxPump::RefreshFigures(Clock::time_point now) {
  const std::int64_t acked = window_.acked();
  std::map<unsigned int, std::int64_t> by_door;
  const bool count = outbox_ && (acked != counted_acked_ || max_id_ != counted_max_);
  if (count) {
    by_door = outbox_->CountAfter(acked);
    counted_acked_ = acked;
    counted_max_ = max_id_;
  }
  std::lock_guard<std::mutex> lock(figures_mutex_);
  if (count) {
    figures_.backlog_by_door = by_door;
    figures_.backlog = 0;
    for (const auto& door : by_door) figures_.backlog += door.second;
  }
  figures_.lag_s = seen_.empty() ? 0.0 : std::chrono::duration<double>(now - seen_.front().second).count();
}

void OutboxPump::KeepAckedId() {
  const std::int64_t acked = window_.acked();
  if (acked == ack_kept_) return;
  WriteAckedId(ack_file_, acked);
  ack_kept_ = acked;
}

}  // namespace uplink
