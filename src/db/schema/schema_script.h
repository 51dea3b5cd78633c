// The creation script of "telemetry.db": every table, each followed by the indexes over columns
// that every version of the file has. Safe to run on a file written by any earlier version.
#pragma once

namespace db::schema {

extern const char* const kSchemaScript;

}  // namespace db::schema
