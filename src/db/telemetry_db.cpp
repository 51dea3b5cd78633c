/*
 * Opens the telemetry store in steps that must all succeed: the folder, the connection, its
 * configuration, then the schema, so a caller gets either a ready store or an error.
 */
#include "db/telemetry_db.h"

#include "common/os_error.h"
#include "db/schema.h"

namespace db {

TelemetryDb::TelemetryDb(std::filesystem::path path, sqlite::Connection connection,
                         std::shared_ptr<common::Clock> clock)
    : path_(std::move(path)), connection_(std::move(connection)), clock_(std::move(clock)) {}

Result<std::shared_ptr<TelemetryDb>> TelemetryDb::open(const std::filesystem::path& dir,
                                                       std::shared_ptr<common::Clock> clock) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(common::os_error_text(ec));
  auto path = dir / "telemetry.db";
  auto connection = TRY(sqlite::Connection::open(path));
  TRY(configure_connection(connection));
  TRY(initialize_schema(connection, *clock));
  // The constructor is private, which rules out make_shared. The clock is moved only here, after
  // initialize_schema has used it.
  return std::shared_ptr<TelemetryDb>(new TelemetryDb(path, std::move(connection), std::move(clock)));
}

int64_t unix_timestamp() { return common::system_clock()->now_unix_seconds(); }

}  // namespace db
