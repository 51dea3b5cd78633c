// The schema of "telemetry.db": connection settings, the creation script and the additive
// migrations and repairs that run at every opening.
#pragma once

#include "common/clock.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace db {

// WAL, synchronous NORMAL, a 5000 ms busy timeout and enforced foreign keys.
Status configure_connection(sqlite::Connection& conn);

// Creates every table and index that is missing, then migrates and repairs older files.
Status initialize_schema(sqlite::Connection& conn, const common::Clock& clock);

}  // namespace db
