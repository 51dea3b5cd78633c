#include "db/batched_log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace db::sqlite {
namespace {

constexpr size_t kHoldLimit = size_t{1} << 20;
// SQLite's unix file system masks a write's length to 17 bits (a longer write fails as a full
// disk), so held bytes are sent in pieces of at most this many.
constexpr size_t kLargestWrite = 0x1f000;
constexpr int kFrameHeaderBytes = 24;

// The file system every call is passed to: SQLite's default when the call is made.
sqlite3_vfs* root() { return sqlite3_vfs_find(nullptr); }

// Writes to a log file not yet sent to it: one contiguous run of bytes starting at `offset`.
struct HeldWrites {
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;
  bool send_after_next_write = false;  // the last write was a commit frame's header
  // A send that failed where SQLite could not be told (the shared-memory barrier): every later
  // use of the log fails with it, since the commit it belonged to may be visible without its pages.
  int failed = SQLITE_OK;
};

struct BatchedFile {
  sqlite3_file base;  // first: SQLite hands this back as the sqlite3_file*
  sqlite3_file* real;
  HeldWrites* held;       // a log file's writes not yet sent; null for other files
  BatchedFile* log;       // a database file's log, while it is open
  BatchedFile* database;  // a log file's database file

  int send_held() {
    if (!held || held->bytes.empty()) return SQLITE_OK;
    int rc = SQLITE_OK;
    for (size_t sent = 0; sent < held->bytes.size() && rc == SQLITE_OK; sent += kLargestWrite) {
      const size_t piece = std::min(kLargestWrite, held->bytes.size() - sent);
      rc = real->pMethods->xWrite(real, held->bytes.data() + sent, static_cast<int>(piece),
                                  held->offset + static_cast<sqlite3_int64>(sent));
    }
    held->bytes.clear();
    held->send_after_next_write = false;
    return rc;
  }

  // For a log file: sends what is held before any use of the file other than a write.
  int settle() {
    if (held && held->failed != SQLITE_OK) return held->failed;
    return send_held();
  }

  // For a database file: sends what its log holds before SQLite publishes or unlocks anything.
  int settle_log() { return log ? log->settle() : SQLITE_OK; }
};

BatchedFile& batched(sqlite3_file* f) { return *reinterpret_cast<BatchedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return batched(f).real; }

// A frame header's bytes 4..7 hold the database size after the commit it ends, and 0 otherwise.
bool is_commit_header(const unsigned char* header) {
  return (header[4] | header[5] | header[6] | header[7]) != 0;
}

int log_write(BatchedFile& f, const void* data, int n, sqlite3_int64 offset) {
  HeldWrites& held = *f.held;
  if (held.failed != SQLITE_OK) return held.failed;
  if (!held.bytes.empty() && offset != held.offset + static_cast<sqlite3_int64>(held.bytes.size()))
    if (const int rc = f.send_held(); rc != SQLITE_OK) return rc;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool ends_commit = held.send_after_next_write;
  try {
    if (held.bytes.empty()) held.offset = offset;
    held.bytes.insert(held.bytes.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    if (const int rc = f.send_held(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xWrite(f.real, data, n, offset);
  }
  held.send_after_next_write = n == kFrameHeaderBytes && is_commit_header(bytes);
  if (ends_commit || held.bytes.size() >= kHoldLimit) return f.send_held();
  return SQLITE_OK;
}

int batched_close(sqlite3_file* f) {
  BatchedFile& file = batched(f);
  int rc = file.settle();
  if (file.database) file.database->log = nullptr;
  if (file.log) file.log->database = nullptr;
  const int closed = file.real->pMethods->xClose(file.real);
  delete file.held;
  sqlite3_free(file.real);
  file.held = nullptr;
  file.real = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int batched_read(sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
  if (const int rc = batched(f).settle(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), data, n, offset);
}

int batched_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  BatchedFile& file = batched(f);
  if (file.held) return log_write(file, data, n, offset);
  return file.real->pMethods->xWrite(file.real, data, n, offset);
}

int batched_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = batched(f).settle(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int batched_sync(sqlite3_file* f, int flags) {
  BatchedFile& file = batched(f);
  if (const int rc = file.settle(); rc != SQLITE_OK) return rc;
  if (const int rc = file.settle_log(); rc != SQLITE_OK) return rc;
  return file.real->pMethods->xSync(file.real, flags);
}

int batched_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = batched(f).settle(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int batched_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }

int batched_unlock(sqlite3_file* f, int level) {
  if (const int rc = batched(f).settle_log(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xUnlock(real(f), level);
}

int batched_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int batched_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = batched(f).settle(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int batched_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }

int batched_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int batched_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

int batched_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (const int rc = batched(f).settle_log(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

// SQLite writes the log index's header in two copies with this barrier between them; readers
// trust the header only when both agree, so what is sent here lands before any reader can see it.
void batched_shm_barrier(sqlite3_file* f) {
  BatchedFile& file = batched(f);
  if (file.log && file.log->held) {
    HeldWrites& held = *file.log->held;
    if (const int rc = file.log->send_held(); rc != SQLITE_OK && held.failed == SQLITE_OK) held.failed = rc;
  }
  file.real->pMethods->xShmBarrier(file.real);
}

int batched_shm_unmap(sqlite3_file* f, int delete_flag) {
  if (const int rc = batched(f).settle_log(); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
}

int batched_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, n, out);
}

int batched_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

const sqlite3_io_methods kBatchedMethods = {
    3,
    &batched_close,
    &batched_read,
    &batched_write,
    &batched_truncate,
    &batched_sync,
    &batched_file_size,
    &batched_lock,
    &batched_unlock,
    &batched_check_reserved_lock,
    &batched_file_control,
    &batched_sector_size,
    &batched_device_characteristics,
    &batched_shm_map,
    &batched_shm_lock,
    &batched_shm_barrier,
    &batched_shm_unmap,
    &batched_fetch,
    &batched_unfetch,
};

// The database file a log belongs to, when that file was opened through this file system too.
BatchedFile* database_of_log(sqlite3_filename name) {
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (!database || database->pMethods != &kBatchedMethods) return nullptr;
  return &batched(database);
}

int batched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  BatchedFile& file = batched(f);
  file = BatchedFile{};
  sqlite3_vfs* under = root();
  file.real = static_cast<sqlite3_file*>(sqlite3_malloc(under->szOsFile));
  if (!file.real) return SQLITE_NOMEM;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0;
  if (log) file.held = new (std::nothrow) HeldWrites();
  if (log && !file.held) {
    sqlite3_free(file.real);
    return SQLITE_NOMEM;
  }
  const int rc = under->xOpen(under, name, file.real, flags, out_flags);
  if (rc != SQLITE_OK || !file.real->pMethods) {
    delete file.held;
    sqlite3_free(file.real);
    file = BatchedFile{};
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if (log && (file.database = database_of_log(name))) file.database->log = &file;
  file.base.pMethods = &kBatchedMethods;
  return SQLITE_OK;
}

int batched_delete(sqlite3_vfs*, const char* name, int sync_dir) { return root()->xDelete(root(), name, sync_dir); }
int batched_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return root()->xAccess(root(), name, flags, out);
}
int batched_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return root()->xFullPathname(root(), name, n, out);
}
void* batched_dl_open(sqlite3_vfs*, const char* name) { return root()->xDlOpen(root(), name); }
void batched_dl_error(sqlite3_vfs*, int n, char* out) { root()->xDlError(root(), n, out); }
void (*batched_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return root()->xDlSym(root(), handle, symbol);
}
void batched_dl_close(sqlite3_vfs*, void* handle) { root()->xDlClose(root(), handle); }
int batched_randomness(sqlite3_vfs*, int n, char* out) { return root()->xRandomness(root(), n, out); }
int batched_sleep(sqlite3_vfs*, int micros) { return root()->xSleep(root(), micros); }
int batched_current_time(sqlite3_vfs*, double* out) { return root()->xCurrentTime(root(), out); }
int batched_get_last_error(sqlite3_vfs*, int n, char* out) { return root()->xGetLastError(root(), n, out); }
int batched_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return root()->xCurrentTimeInt64(root(), out);
}

sqlite3_vfs make_vfs() {
  return sqlite3_vfs{
      .iVersion = 2,
      .szOsFile = static_cast<int>(sizeof(BatchedFile)),
      .mxPathname = root()->mxPathname,
      .pNext = nullptr,
      .zName = "quillbay-batched-log",
      .pAppData = nullptr,
      .xOpen = &batched_open,
      .xDelete = &batched_delete,
      .xAccess = &batched_access,
      .xFullPathname = &batched_full_pathname,
      .xDlOpen = &batched_dl_open,
      .xDlError = &batched_dl_error,
      .xDlSym = &batched_dl_sym,
      .xDlClose = &batched_dl_close,
      .xRandomness = &batched_randomness,
      .xSleep = &batched_sleep,
      .xCurrentTime = &batched_current_time,
      .xGetLastError = &batched_get_last_error,
      .xCurrentTimeInt64 = &batched_current_time_int64,
      // Version 2: no system-call overrides.
      .xSetSystemCall = nullptr,
      .xGetSystemCall = nullptr,
      .xNextSystemCall = nullptr,
  };
}

}  // namespace

const char* batched_log_vfs() {
  // Registered once and never unregistered: connections may use it until the process ends.
  static sqlite3_vfs vfs = make_vfs();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  return registered == SQLITE_OK ? vfs.zName : nullptr;
}

}  // namespace db::sqlite
