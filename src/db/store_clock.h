// The store's two time forms. Whole Unix seconds stamp most columns; the millisecond-shaped text
// is the decimal digits of whole Unix seconds times 1000 (so the last three digits are always
// "000"), and threads, workspaces, tombstones and conversions are stamped with it.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"

namespace db {

std::string chrono_like_now(const common::Clock& clock);
// With the system clock.
std::string chrono_like_now();

// The system clock's time in whole Unix seconds.
int64_t unix_timestamp();

}  // namespace db
