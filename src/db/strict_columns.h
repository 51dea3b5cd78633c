// Optional columns read as strictly as required ones: NULL is absent, a value of any other wrong
// type fails with the statement's wrong-type message (Statement::optional_text reads it anyway).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "db/sqlite.h"

namespace db {

inline Result<std::optional<std::string>> strict_optional_text(const sqlite::Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::optional<std::string>();
  return TRY(stmt.required_text(column));
}

inline Result<std::optional<int64_t>> strict_optional_int64(const sqlite::Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::optional<int64_t>();
  return TRY(stmt.required_int64(column));
}

}  // namespace db
