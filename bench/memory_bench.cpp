// Peak resident memory of a process holding door devices, each constructed,
// initialised and with its database connection opened by one save. Every
// figure comes from a fresh child process (the peak only ever grows), the
// references too: the same process with no door, and bare SQLite
// connections that each made one INSERT.
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_doors.h"
#include "bench/sections.h"
#include "runner/event_db.h"
#include "store/database.h"
#include "tests/support/temp_dir.h"

namespace {

// The kernel's high-water mark since the process began: memory freed earlier still counts, so one
// process can give only one figure.
long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

// Runs this same executable again through the shell and reads the single number it prints. The
// quotes keep a path with spaces in one piece.
long ChildPeakKib(const std::string& self, const std::string& kind, int count) {
  const std::string command = "'" + self + "' --memory-child " + kind + " " + std::to_string(count);
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) throw std::runtime_error("cannot start " + command);
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  // pclose stands first in the test so that the child is waited for even when no number was read;
  // -1 marks that case.
  if (pclose(child) != 0 || kib < 0) throw std::runtime_error(command + " failed");
  return kib;
}

}  // namespace

// The child's side of ChildPeakKib. With a count of 0 the database and controller are still set
// up, which makes that run the baseline for one door.
int MemoryChild(const std::string& kind, int count) {
  store::database::set_open_report(nullptr);
  TempDir dir;
  qelhost::EnsureEventDatabase("QelDevice.db", "wal");
  auto controller = std::make_shared<QelController>();
  std::vector<std::unique_ptr<DoorProbe>> doors;
  std::vector<sqlite3*> connections;
  if (kind == "doors") {
    doors = MakeDoors(controller, count);
    for (auto& door : doors) door->SaveDoorEvent(0, "", "开关门记录-开启", BenchEventTime());
  } else if (kind == "connections") {
    for (int i = 0; i < count; ++i) {
      sqlite3* db = nullptr;
      sqlite3_open_v2("QelDevice.db", &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(db,
                   "INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) "
                   "VALUES (100, '2024-03-05 14:07:09', 1, 0, '', '开关门记录-开启')",
                   nullptr, nullptr, nullptr);
      // Kept open until the peak is printed, so that all the connections hold their memory at the
      // same time.
      connections.push_back(db);
    }
  } else {
    // Nothing has been printed, so ChildPeakKib finds no number and throws.
    return 2;
  }
  std::cout << PeakKib() << std::endl;
  for (sqlite3* db : connections) sqlite3_close(db);
  return 0;
}

void MemorySection(Results& results, const std::string& self) {
  const double none = static_cast<double>(ChildPeakKib(self, "doors", 0));
  const double one = static_cast<double>(ChildPeakKib(self, "doors", 1));
  const double many = static_cast<double>(ChildPeakKib(self, "doors", 64));
  const double raw_one = static_cast<double>(ChildPeakKib(self, "connections", 1));
  const double raw_many = static_cast<double>(ChildPeakKib(self, "connections", 64));
  results.Add("memory", "peak RSS, 1 door", one, "KiB", "the same process with no door", none);
  results.Add("memory", "peak RSS, 64 doors", many, "KiB", "peak RSS, 1 door", one);
  // From 1 to 64 is 63 more, and the subtraction cancels what the process costs by itself: a
  // growth of 6300 KiB gives 6300 * 1024 / 63 = 102400 bytes each.
  results.Add("memory", "bytes per door (64 doors against 1)", (many - one) * 1024 / 63, "bytes",
              "bytes per bare SQLite connection with one INSERT", (raw_many - raw_one) * 1024 / 63);
}
