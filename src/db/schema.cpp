#include "db/schema.h"

namespace db {

Status configure_connection(sqlite::Connection& conn) {
  return conn.exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000; "
      "PRAGMA foreign_keys = ON;");
}

Status initialize_schema(sqlite::Connection&, const common::Clock&) {
  // The tables arrive with the schema script.
  return {};
}

}  // namespace db
