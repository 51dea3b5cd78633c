// The store: one SQLite file "telemetry.db" and every read and write of it.
//
// TelemetryDb holds the file's path and one connection behind one mutex. Every method locks the
// mutex once for its whole body (transactions included); a poisoned mutex fails the method with
// "poisoned lock: another task failed inside". Functions whose names end in `_locked` take a
// connection their caller already holds. SQLite failures carry SQLite's own message text.
//
// The methods are grouped by table family; each family declares its methods in its own file under
// db/methods/, included into the class body below, and defines them in db/<family>.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace db {

class TelemetryDb {
 public:
  // Creates dir (and missing parents), opens or creates dir/"telemetry.db" and brings its schema
  // up to date. The clock supplies every "now" the store writes.
  static Result<std::shared_ptr<TelemetryDb>> open(const std::filesystem::path& dir,
                                                   std::shared_ptr<common::Clock> clock = common::system_clock());

  // The database file's full path.
  const std::filesystem::path& path() const { return path_; }
  const common::Clock& clock() const { return *clock_; }
  int64_t now_unix_seconds() const { return clock_->now_unix_seconds(); }

  // Runs fn(connection) with the store's mutex held for fn's whole body. fn returns a Result.
  template <class F>
  auto with_connection(F&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
    auto guard = TRY(connection_.lock());
    return fn(*guard);
  }

#include "db/methods/store.inc"
#include "db/methods/ledger.inc"
#include "db/methods/settings.inc"
#include "db/methods/nodes.inc"
#include "db/methods/workspaces.inc"
#include "db/methods/reconcile.inc"

 private:
  TelemetryDb(std::filesystem::path path, sqlite::Connection connection, std::shared_ptr<common::Clock> clock);

  std::filesystem::path path_;
  common::PoisonMutex<sqlite::Connection> connection_;
  std::shared_ptr<common::Clock> clock_;
};

// The current time in whole Unix seconds (the system clock).
int64_t unix_timestamp();

}  // namespace db
