// Saturating arithmetic for times that come from callers: a far-future lease or a tool call with
// extreme start and end times clamps to the int64 range instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace db {

inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// When a lease granted at `now` for `seconds` runs out: at least one second, saturating.
inline int64_t lease_expiry(int64_t now, int64_t seconds) { return saturating_add(now, seconds < 1 ? 1 : seconds); }

}  // namespace db
