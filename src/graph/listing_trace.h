// The trace line of a slow graph listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace graph {

// Listings that take this long or longer are traced.
inline constexpr int64_t kSlowListingMillis = 250;

// When elapsed_ms reaches kSlowListingMillis, writes
// "[PERF][DB] {listing} workspace={} rows={} duration_ms={}" to the back-end log (when it is
// known) and to standard error.
void trace_slow_listing(std::string_view listing, std::string_view workspace_id, size_t rows, int64_t elapsed_ms);

// A listing's named row counts, in the order they appear in the trace line.
struct ListingCount {
  std::string_view name;
  size_t rows;
};

// As trace_slow_listing, for a listing of several kinds of rows:
// "[PERF][DB] {listing} workspace={} {name}={rows} ... duration_ms={}".
void trace_slow_listing(std::string_view listing, std::string_view workspace_id,
                        std::initializer_list<ListingCount> counts, int64_t elapsed_ms);

}  // namespace graph
