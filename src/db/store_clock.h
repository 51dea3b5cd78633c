// The store's millisecond-shaped time text: the decimal digits of whole Unix seconds times 1000
// (so the last three digits are always "000"). Threads, workspaces, tombstones and conversions are
// stamped with it.
#pragma once

#include <string>

#include "common/clock.h"

namespace db {

std::string chrono_like_now(const common::Clock& clock);
// With the system clock.
std::string chrono_like_now();

}  // namespace db
