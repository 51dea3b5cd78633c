// Saturating arithmetic for times that come from callers: a far-future lease or a tool call with
// extreme start and end times clamps to the int64 range instead of overflowing. Sums and differences
// are common::saturating_add and common::saturating_sub; the product and the lease expiry are the
// store's own.
#pragma once

#include <cstdint>
#include <limits>

#include "common/saturating.h"

namespace db {

inline int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// When a lease granted at `now` for `seconds` runs out: at least one second, saturating.
inline int64_t lease_expiry(int64_t now, int64_t seconds) {
  return common::saturating_add<int64_t>(now, seconds < 1 ? 1 : seconds);
}

}  // namespace db
