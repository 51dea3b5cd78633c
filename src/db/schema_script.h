// The creation script of "telemetry.db": every table, each followed by the indexes over columns
// that every version of the file has. Safe to run at every opening.
#pragma once

namespace db {

extern const char* const kSchemaScript;

}  // namespace db
