/*
 * Writes one log line for a graph listing that reached the time threshold and does nothing for a
 * faster one; the two overloads differ only in how they report row counts.
 */
#include "graph/listing_trace.h"

#include <string>

#include "log/logging.h"

namespace graph {

void trace_slow_listing(std::string_view listing, std::string_view workspace_id, size_t rows, int64_t elapsed_ms) {
  // The threshold itself is traced: 249 ms returns here, 250 ms is logged.
  if (elapsed_ms < kSlowListingMillis) return;
  logging::backend_log("[PERF][DB] " + std::string(listing) + " workspace=" + std::string(workspace_id) +
                       " rows=" + std::to_string(rows) + " duration_ms=" + std::to_string(elapsed_ms));
}

void trace_slow_listing(std::string_view listing, std::string_view workspace_id,
                        std::initializer_list<ListingCount> counts, int64_t elapsed_ms) {
  if (elapsed_ms < kSlowListingMillis) return;
  std::string line = "[PERF][DB] " + std::string(listing) + " workspace=" + std::string(workspace_id);
  // Counts {"a", 2} and {"b", 5} add " a=2 b=5"; an empty list adds nothing.
  for (const ListingCount& count : counts) line += " " + std::string(count.name) + "=" + std::to_string(count.rows);
  logging::backend_log(line + " duration_ms=" + std::to_string(elapsed_ms));
}

}  // namespace graph
