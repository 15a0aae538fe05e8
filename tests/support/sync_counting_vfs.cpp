/*
 * Slips a layer between SQLite and the VFS that was the default at installation. Open places the
 * real file behind a small header whose method table leads back here, and the methods forward to
 * the real file, two of them counting on the way. The counters are process-wide atomics, since
 * connections may work on several threads. Connections opened before the installation keep the old
 * VFS and are not counted.
 */
#include "tests/support/sync_counting_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace {

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs counting_vfs;
// Relaxed order is enough for both counters: they order no other data.
std::atomic<long long> syncs{0};
std::atomic<long long> busy_locks{0};
// Open reads this without a lock, on whichever thread is opening a file.
std::function<void(const std::string&)> open_hook;

// The wrapper's file: its own methods, followed in the same allocation by
// the real VFS's file.
struct CountingFile {
  // Must stay the first member: SQLite knows the file by this part's address, and Real casts that
  // address back to the whole CountingFile.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), buf, n, at); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  // Counted before the call, so a sync that fails counts too.
  syncs.fetch_add(1, std::memory_order_relaxed);
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) {
  const int rc = Real(f)->pMethods->xLock(Real(f), level);
  // Counts attempts, not waits: a connection that retries a busy lock five times adds five.
  if (rc == SQLITE_BUSY) busy_locks.fetch_add(1, std::memory_order_relaxed);
  return rc;
}
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
// Forwarded without counting: a WAL lock refused as busy here does not show in busy_locks.
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); }

// Version 3, as the unix VFS's files: WAL needs the shared-memory calls.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<CountingFile*>(f);
  // One CountingFile further on, which is 16 bytes with 8-byte pointers, starts the room that
  // szOsFile reserved for the real file.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // The real VFS gets itself as first argument, not the wrapper, and fills in file->real's own
  // method table.
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  // SQLite closes a file whose methods are set, also after a failed open:
  // mirror the real file's.
  file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
  // Runs only after a successful open of a main database. SQLite passes a null name for a
  // temporary file, from which no string could be made.
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && open_hook) open_hook(name);
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}

}  // namespace

void InstallSyncCountingVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to be looked up before the registration below: afterwards the default would be
    // counting_vfs itself, and its calls would forward to themselves without end. For the same
    // reason this runs only once.
    real_vfs = sqlite3_vfs_find(nullptr);
    counting_vfs = *real_vfs;  // the calls that take no file go straight through
    counting_vfs.zName = "sync-counting";
    // SQLite allocates this many bytes per file, so it must cover both parts: for a real file of
    // 120 bytes and a 16-byte header, 136.
    counting_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_vfs->szOsFile;
    // The copy brought along the default's place in SQLite's list; registering links the new entry
    // itself.
    counting_vfs.pNext = nullptr;
    counting_vfs.xOpen = Open;
    counting_vfs.xDelete = Delete;
    counting_vfs.xAccess = Access;
    counting_vfs.xFullPathname = FullPathname;
    // The 1 makes it the default, so connections that name no VFS use it.
    sqlite3_vfs_register(&counting_vfs, 1);
  });
}

long long SqliteSyncCount() { return syncs.load(std::memory_order_relaxed); }

long long SqliteBusyLockCount() { return busy_locks.load(std::memory_order_relaxed); }

void SetSqliteOpenHook(std::function<void(const std::string& name)> hook) {
  // Installed first, as only this VFS's Open calls the hook; once installed, this does nothing.
  InstallSyncCountingVfs();
  open_hook = std::move(hook);
}
