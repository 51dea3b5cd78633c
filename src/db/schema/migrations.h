// The schema of "telemetry.db" and how a file gets there: one ordered list of steps, numbered from
// 1, keyed by the file's `PRAGMA user_version` (the number of steps it has had).
//
// Each step runs once per file, in its own IMMEDIATE transaction that also raises user_version to
// the step's number, so a second process opening the same file at the same moment waits for the
// step (up to the busy timeout) and then finds it done. A failing step rolls back and fails the
// opening with its own error text; the steps before it stay applied. Files written before the
// steps were numbered have user_version 0 and any of the older shapes; every step accepts all of
// them (columns are added only where missing, legacy columns read only where present).
//
// New schema changes are new steps appended to the list; a step never changes once released.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "db/log_sink.h"
#include "db/sqlite.h"
#include "db/tx.h"

namespace db::schema {

// The number of steps; a file that has had them all has this user_version.
int64_t schema_version();

// Runs the steps the file has not had yet, in order.
Status migrate(sqlite::Connection& conn, const LogSink& log);

// The repair of every opening: pushes that the last process left in flight are pending again
// (attempt counts and due times stay), so they are retried.
Status repair_at_opening(Tx& tx);

}  // namespace db::schema
