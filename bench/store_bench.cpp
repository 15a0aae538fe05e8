// What SaveDoorEvent costs against what SQLite itself costs for the same
// row: the mapping's INSERT in its own BEGIN/COMMIT through the sqlite3 C
// API, on the same file in the same journal mode, in alternating batches so
// that the disk's moods fall on both alike. Syncs are counted by the
// counting VFS the program installs.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "door/event/hxwpa31_event_mapping.h"
#include "runner/event_db.h"
#include "store/time_text.h"
#include "tests/support/sync_counting_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

// With batches of 4 this makes 400 saves for each side. An even number of rounds lets each side go
// first equally often, 50 times.
constexpr int kStoreRounds = 100;
constexpr int kStoreBatch = 4;

// The reference: one prepared INSERT, bound and run in BEGIN/COMMIT.
class RawInsert {
 public:
  // Opens without SQLITE_OPEN_CREATE and prepares at once, so the database file and its table must
  // exist before this runs.
  explicit RawInsert(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, store::object_traits<hxwpa31_event>::insert_statement, -1, &insert_, nullptr) !=
            SQLITE_OK) {
      throw std::runtime_error(std::string("raw insert: ") + sqlite3_errmsg(db_));
    }
    // The device's connection writes to the same file; a lock it holds is waited for up to 5
    // seconds before SQLite reports busy.
    sqlite3_busy_timeout(db_, 5000);
    // Converted once, outside the timed saves. Insert() binds this text as SQLITE_STATIC, so it
    // must stay unchanged while the statement can use it.
    time_ = *store::time_to_text(BenchEventTime());
  }
  ~RawInsert() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  // The object owns both handles, and a copy would finalize and close them a second time.
  RawInsert(const RawInsert&) = delete;
  RawInsert& operator=(const RawInsert&) = delete;

  void Insert() {
    Exec("BEGIN");
    sqlite3_bind_null(insert_, 1);
    sqlite3_bind_int64(insert_, 2, 100);
    sqlite3_bind_text(insert_, 3, time_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, 1);
    sqlite3_bind_int(insert_, 5, 0);
    sqlite3_bind_text(insert_, 6, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 7, "开关门记录-开启", -1, SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    // Reset whether or not the step succeeded, because SQLite rejects new bindings on a statement
    // that has been stepped and not reset. The step's own code is kept in rc for the check below.
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("raw insert: ") + sqlite3_errmsg(db_));
    Exec("COMMIT");
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("raw insert: ") + sqlite3_errmsg(db_));
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string time_;
};

// Running totals for one side over its batches, divided by the number of events only at the end.
struct Batches {
  double seconds = 0;
  double cpu_seconds = 0;
  long long syncs = 0;
};

// Runs one batch and adds the differences between readings, so work done before the batch, such as
// the warm-up saves, is not counted. The CPU clock is started last and read first, keeping the
// other readings out of it.
template <typename Save>
void TimeBatch(Batches& into, Save save) {
  const long long syncs = SqliteSyncCount();
  const double start = NowSeconds();
  const double cpu_start = ThreadCpuSeconds();
  for (int i = 0; i < kStoreBatch; ++i) save();
  into.cpu_seconds += ThreadCpuSeconds() - cpu_start;
  into.seconds += NowSeconds() - start;
  into.syncs += SqliteSyncCount() - syncs;
}

void CompareInMode(Results& results, const std::string& mode, const std::string& label) {
  // Declared first and therefore destroyed last, after the raw connection and the doors that use
  // the database.
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db", mode);
  auto controller = std::make_shared<QelController>();
  auto doors = MakeDoors(controller, 1);
  DoorProbe& door = *doors.front();
  RawInsert raw("QelDevice.db");
  auto device_save = [&] { door.SaveDoorEvent(0, "", "开关门记录-开启", BenchEventTime()); };
  auto raw_save = [&] { raw.Insert(); };
  // Both connections open (and the WAL file exists) before the clock runs.
  device_save();
  raw_save();

  Batches device, reference;
  for (int round = 0; round < kStoreRounds; ++round) {
    // Even rounds start with the device and odd rounds with the raw insert, so neither side always
    // runs right after the other.
    if (round % 2 == 0) {
      TimeBatch(device, device_save);
      TimeBatch(reference, raw_save);
    } else {
      TimeBatch(reference, raw_save);
      TimeBatch(device, device_save);
    }
  }
  // A double, so the sync counts below are not divided as integers: 500 syncs over 400 events give
  // 1.25. For times, 0.8 s over 400 events is 2 ms each.
  const double events = kStoreRounds * kStoreBatch;
  const std::string raw_name = "raw C API INSERT in BEGIN/COMMIT, same file, alternating";
  results.Add("store", "SaveDoorEvent, " + label + ": time per event", device.seconds / events * 1e3, "ms", raw_name,
              reference.seconds / events * 1e3, Target::RatioAtMost(1.10));
  results.Add("store", "SaveDoorEvent, " + label + ": CPU per event", device.cpu_seconds / events * 1e3, "ms",
              "raw C API INSERT, same file, alternating", reference.cpu_seconds / events * 1e3);
  // Only WAL mode carries a target here, at most 400 syncs for the 400 saves. In the other mode
  // the row just informs.
  results.Add("store", "SaveDoorEvent, " + label + ": syncs per event", device.syncs / events, "syncs",
              "raw C API INSERT, same file", reference.syncs / events,
              mode == "wal" ? Target::FigureAtMost(1.0) : Target::None());
}

}  // namespace

void StoreSection(Results& results) {
  CompareInMode(results, "delete", "rollback journal");
  // The mode string both sets up the database and selects the sync target, so it must be exactly
  // "wal" for that target to apply.
  CompareInMode(results, "wal", "WAL (as the runner creates it)");
}
