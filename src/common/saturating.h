// Integer sums and differences that stop at the type's limits instead of overflowing: counters and
// times that add up values read from outside.
#pragma once

#include <concepts>
#include <limits>

namespace common {

template <std::integral T>
T saturating_add(T a, T b) {
  T out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::integral T>
T saturating_sub(T a, T b) {
  T out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace common
