/*
 * Renders the database path as text by decoding its native bytes.
 */
#include "common/utf8.h"
#include "db/telemetry_db.h"

namespace db {

std::string TelemetryDb::path_text() const { return common::utf8::decode_lossy(path_.native()); }

}  // namespace db
