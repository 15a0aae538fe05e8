#include "runner/event_retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/conversion.hpp>

#include "device_types/door/event_table.h"
#include "host/local_clock.h"
#include "runner/log.h"

namespace qelhost {
namespace {

// A batch waits this long for the lock, then gives way to the devices'
// saves until the next pass.
constexpr int kBusyTimeoutMs = 50;

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Stmt Prepare(sqlite3* db, const std::string& sql, const std::string& file) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error("event retention: " + file + ": " + sqlite3_errmsg(db));
  }
  return Stmt(raw, sqlite3_finalize);
}

}  // namespace

EventRetention::EventRetention(std::string file, RetentionPolicy policy, RetentionFloor floor, ClockSource clock)
    : file_(std::move(file)), policy_(policy), floor_(std::move(floor)), clock_(std::move(clock)) {}

EventRetention::~EventRetention() { Stop(); }

std::string EventRetention::Cutoff(std::chrono::system_clock::time_point now, int days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24) * days);
  std::tm local{};
  localtime_r(&t, &local);
  return EventTimeText(boost::posix_time::ptime_from_tm(local)).value();
}

long long EventRetention::RunOnce(const std::function<bool()>& stop) {
  if (!policy_.enabled()) return 0;
  // A clock years ahead would make every row old.
  bool by_age = policy_.days.has_value();
  if (by_age && clock_) {
    const ClockVerdict clock = clock_();
    if (!clock.trusted && !age_held_) {
      LogWarning("event retention: no event deleted for its age while the unit's clock is suspect: {}", clock.reason);
    } else if (clock.trusted && age_held_) {
      Log("event retention: the unit's clock is trusted again ({}): events are deleted for their age", clock.basis);
    }
    age_held_ = !clock.trusted;
    by_age = clock.trusted;
  }
  if (!by_age && !policy_.rows) return 0;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw, sqlite3_close);
  if (opened != SQLITE_OK) {
    throw std::runtime_error("event retention: " + file_ + ": " + (raw ? sqlite3_errmsg(raw) : "no memory"));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // A deletion lost to a power cut is only done again: no sync of its own
  // competes with the saves'.
  sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);

  // Never a row above the floor, read once a pass: it only rises.
  long long floor = INT64_MAX;
  if (floor_) {
    if (const std::optional<long long> held = floor_()) floor = *held;
  }
  // Under the rows policy, every id up to the newest kept one's
  // predecessor is due.
  long long by_count = 0;
  if (policy_.rows) {
    Stmt newest = Prepare(raw, event_sql::kIdBelowNewest, file_);
    sqlite3_bind_int64(newest.get(), 1, *policy_.rows);
    if (sqlite3_step(newest.get()) == SQLITE_ROW) by_count = sqlite3_column_int64(newest.get(), 0);
  }
  std::string due;
  if (policy_.rows && by_age) {
    due = std::string("(") + event_where::kIdAtMostCount + " OR " + event_where::kTimeBefore + ")";
  } else if (policy_.rows) {
    due = event_where::kIdAtMostCount;
  } else {
    due = event_where::kTimeBefore;  // through the time index
  }
  Stmt remove = Prepare(raw, event_sql::RetentionDeleteText(due), file_);
  auto bind = [&](const char* name, long long value) {
    const int index = sqlite3_bind_parameter_index(remove.get(), name);
    if (index > 0) sqlite3_bind_int64(remove.get(), index, value);
  };
  bind(":floor", floor);
  bind(":by_count", by_count);
  bind(":batch", policy_.batch_rows);
  const std::string cutoff = by_age ? Cutoff(LocalClock::NowUnix(), *policy_.days) : "";
  const int cutoff_index = sqlite3_bind_parameter_index(remove.get(), ":cutoff");
  if (cutoff_index > 0) sqlite3_bind_text(remove.get(), cutoff_index, cutoff.c_str(), -1, SQLITE_TRANSIENT);

  long long deleted = 0;
  while (!(stop && stop())) {
    // One statement is one transaction: it takes the write lock, deletes at
    // most one batch and commits.
    const int rc = sqlite3_step(remove.get());
    sqlite3_reset(remove.get());
    if (rc == SQLITE_BUSY) break;  // a writer holds the lock: the next pass
    if (rc != SQLITE_DONE) throw std::runtime_error("event retention: " + file_ + ": " + sqlite3_errmsg(raw));
    const int changed = sqlite3_changes(raw);
    deleted += changed;
    if (changed < policy_.batch_rows) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(policy_.batch_gap_ms));
  }
  return deleted;
}

void EventRetention::Start() {
  if (!policy_.enabled()) return;
  thread_.Start([this] {
    do {
      try {
        const long long deleted = RunOnce([this] { return thread_.Stopping(); });
        if (deleted > 0) Log("event retention: {} old event(s) deleted from {}", deleted, file_);
      } catch (const std::exception& e) {
        LogWarning("{}", e.what());
      }
    } while (thread_.WaitFor(std::chrono::seconds(policy_.interval_s)));
  });
}

void EventRetention::Stop() { thread_.Stop(); }

}  // namespace qelhost
